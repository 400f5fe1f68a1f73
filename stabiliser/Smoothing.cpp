// Offset smoothing: accumulated camera path, exponential filter, compensation.
#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

void JitterquellOpenCv::smoothOffsets() {
    // not built yet: no compensation
    offsetX = offsetY = offsetA = 0.0;
}

}  // namespace quell
}  // namespace qv
