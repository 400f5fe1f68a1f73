// Frame preparation: processing size, working images and the luma processing image.
#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

void JitterquellOpenCv::prepareFrame(const Frame& source) {
    (void)source;  // not built yet: no processing image is made
}

}  // namespace quell
}  // namespace qv
