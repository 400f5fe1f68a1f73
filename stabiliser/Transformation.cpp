// Frame transformation: the compensation applied to the source picture.
#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

void JitterquellOpenCv::transformFrame(const Frame& src, Frame& dst) {
    // Only the destination matching and the plain copy are built so far.
    if (dst.size != src.size || dst.width != src.width || dst.height != src.height ||
        dst.fourcc != src.fourcc) {
        dst.release();
        dst = Frame(src.width, src.height, src.fourcc, 0, nullptr);
    }
    dst = src;
}

}  // namespace quell
}  // namespace qv
