// Whole-pixel translation of every raw pixel format by row copies.
#include <cstdlib>
#include <cstring>

#include "FrameFormat.h"
#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

namespace {

// Moves a shift away from zero to the next multiple of the format's alignment (2 where pixels
// share chroma), so that it covers whole chroma samples or pixel pairs. Done in 64 bits: the
// largest int32 is odd and its even neighbour is not an int32.
int64_t alignShift(int64_t value, int align) {
    const int64_t rest = value % align;
    if (rest == 0) {
        return value;
    }
    return value > 0 ? value + (align - rest) : value - (align + rest);
}

// A shift of half the frame or more leaves nothing to copy; the magnitudes are taken in
// 64 bits so that the most negative int32 is refused like any other large shift.
bool shiftFits(int64_t dx, int64_t dy, uint32_t w, uint32_t h) {
    return std::llabs(dx) < w / 2 && std::llabs(dy) < h / 2;
}

// Copies one plane moved by bx bytes along the rows and ry rows down: destination row y
// receives source row y - ry, one segment of `length` bytes per written row. When bx >= 0
// the segment starts at source byte 0 and lands at byte bx; when bx < 0 it starts at source
// byte |bx| and lands at byte 0. Bytes and rows the segments do not reach keep their content.
void shiftPlane(const uint8_t* src, uint8_t* dst, uint32_t rows, uint32_t rowBytes, int64_t bx,
                int64_t ry, uint64_t length) {
    const uint64_t srcSkip = bx < 0 ? static_cast<uint64_t>(-bx) : 0;
    const uint64_t dstSkip = bx > 0 ? static_cast<uint64_t>(bx) : 0;
    const int64_t firstRow = ry > 0 ? ry : 0;
    const int64_t endRow = ry < 0 ? rows + ry : rows;
    for (int64_t y = firstRow; y < endRow; ++y) {
        const uint64_t to = static_cast<uint64_t>(y) * rowBytes + dstSkip;
        const uint64_t from = static_cast<uint64_t>(y - ry) * rowBytes + srcSkip;
        std::memcpy(dst + to, src + from, length);
    }
}

// Shifts a frame with a single plane, by whole pixels of its format's alignment.
void shiftSinglePlane(const Frame& src, Frame& dst, int64_t dx32, int64_t dy32) {
    const FormatInfo& info = *formatInfo(src.fourcc);
    const int64_t dx = alignShift(dx32, info.shiftAlignX);
    const int64_t dy = alignShift(dy32, info.shiftAlignY);
    if (!shiftFits(dx, dy, src.width, src.height)) {
        dst = src;
        return;
    }
    const PlaneLayout plane = frameLayout(src.fourcc, src.width, src.height).planes[0];
    const int64_t bx = info.bytesPerPixel * dx;
    shiftPlane(src.data + plane.offset, dst.data + plane.offset, plane.rows, plane.rowBytes, bx, dy,
               plane.rowBytes - std::llabs(bx));
}

}  // namespace

void JitterquellOpenCv::translateSemiPlanar(const Frame& src, Frame& dst, int32_t dx32,
                                            int32_t dy32) {
    // Both shifts even: the interleaved chroma pairs move by whole samples with their pixels.
    const FormatInfo& info = *formatInfo(src.fourcc);
    const int64_t dx = alignShift(dx32, info.shiftAlignX);
    const int64_t dy = alignShift(dy32, info.shiftAlignY);
    if (!shiftFits(dx, dy, src.width, src.height)) {
        dst = src;
        return;
    }
    const FrameLayout layout = frameLayout(src.fourcc, src.width, src.height);
    const PlaneLayout& luma = layout.planes[0];
    const PlaneLayout& chroma = layout.planes[1];
    const uint64_t length = src.width - std::llabs(dx);
    shiftPlane(src.data + luma.offset, dst.data + luma.offset, luma.rows, luma.rowBytes, dx, dy,
               length);
    shiftPlane(src.data + chroma.offset, dst.data + chroma.offset, chroma.rows, chroma.rowBytes, dx,
               dy / (int64_t{1} << info.chromaShiftY), length);
}

void JitterquellOpenCv::translatePacked422(const Frame& src, Frame& dst, int32_t dx, int32_t dy) {
    // Whole pixel pairs only, so that every pair keeps its shared chroma.
    shiftSinglePlane(src, dst, dx, dy);
}

void JitterquellOpenCv::translatePlanar420(const Frame& src, Frame& dst, int32_t dx32,
                                           int32_t dy32) {
    const int64_t dx = dx32;
    const int64_t dy = dy32;
    if (!shiftFits(dx, dy, src.width, src.height)) {
        dst = src;
        return;
    }
    const FrameLayout layout = frameLayout(src.fourcc, src.width, src.height);
    const PlaneLayout& luma = layout.planes[0];
    shiftPlane(src.data + luma.offset, dst.data + luma.offset, luma.rows, luma.rowBytes, dx, dy,
               luma.rowBytes - std::llabs(dx));
    // The chroma planes move by the truncated half shift. Their segment is half of what the
    // luma segment covers, which for an odd shift is one byte short of the room left.
    const FormatInfo& info = *formatInfo(src.fourcc);
    const int64_t cx = dx / (int64_t{1} << info.chromaShiftX);
    const int64_t cy = dy / (int64_t{1} << info.chromaShiftY);
    const uint64_t chromaLength = (src.width - std::llabs(dx)) >> info.chromaShiftX;
    const PlaneLayout& first = layout.planes[1];
    const PlaneLayout& second = layout.planes[2];
    shiftPlane(src.data + first.offset, dst.data + first.offset, first.rows, first.rowBytes, cx, cy,
               chromaLength);
    shiftPlane(src.data + second.offset, dst.data + second.offset, second.rows, second.rowBytes, cx,
               cy, chromaLength);
}

void JitterquellOpenCv::translateGray(const Frame& src, Frame& dst, int32_t dx, int32_t dy) {
    shiftSinglePlane(src, dst, dx, dy);
}

void JitterquellOpenCv::translatePacked24(const Frame& src, Frame& dst, int32_t dx, int32_t dy) {
    shiftSinglePlane(src, dst, dx, dy);
}

}  // namespace quell
}  // namespace qv
