// Motion estimation of type 0: FFT cross-correlation of two Hann-windowed frames.
#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

void JitterquellOpenCv::estimateFft() {
    // not built yet: reports no motion
    instantX = instantY = instantA = 0.0;
}

}  // namespace quell
}  // namespace qv
