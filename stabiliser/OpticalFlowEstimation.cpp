// Motion estimation of types 1 and 2: tracked features and a similarity fit.
#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

void JitterquellOpenCv::estimateOpticalFlow() {
    // not built yet: reports no motion
    instantX = instantY = instantA = 0.0;
}

}  // namespace quell
}  // namespace qv
