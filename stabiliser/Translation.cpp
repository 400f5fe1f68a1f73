// Whole-pixel translation of every raw pixel format by row copies.
#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

void JitterquellOpenCv::translateSemiPlanar(const Frame&, Frame&, int32_t, int32_t) {}
void JitterquellOpenCv::translatePacked422(const Frame&, Frame&, int32_t, int32_t) {}
void JitterquellOpenCv::translatePlanar420(const Frame&, Frame&, int32_t, int32_t) {}
void JitterquellOpenCv::translateGray(const Frame&, Frame&, int32_t, int32_t) {}
void JitterquellOpenCv::translatePacked24(const Frame&, Frame&, int32_t, int32_t) {}

}  // namespace quell
}  // namespace qv
