// Whole-pixel translation of every raw pixel format by row copies.
#include <algorithm>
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

// Copies one plane of source into destination, moved by bx bytes along the rows and ry rows
// down: destination row y receives source row y - ry, one segment of `length` bytes per
// written row. When bx >= 0 the segment starts at source byte 0 and lands at byte bx; when
// bx < 0 it starts at source byte |bx| and lands at byte 0. Bytes and rows the segments do
// not reach keep their content, or are set to 0 when `clear` is set: row by row beside the
// copies, so that the plane is written once.
void shiftPlane(const Frame& source, Frame& destination, const PlaneLayout& plane, int64_t bx,
                int64_t ry, uint64_t length, bool clear) {
    const uint8_t* const src = source.data + plane.offset;
    uint8_t* const dst = destination.data + plane.offset;
    const uint32_t rows = plane.rows;
    const uint32_t rowBytes = plane.rowBytes;
    const uint64_t srcSkip = bx < 0 ? static_cast<uint64_t>(-bx) : 0;
    const uint64_t dstSkip = bx > 0 ? static_cast<uint64_t>(bx) : 0;
    const int64_t firstRow = ry > 0 ? ry : 0;
    const int64_t endRow = ry < 0 ? rows + ry : rows;
    if (clear) {
        std::memset(dst, 0, static_cast<size_t>(firstRow) * rowBytes);
    }
    for (int64_t y = firstRow; y < endRow; ++y) {
        const uint64_t rowStart = static_cast<uint64_t>(y) * rowBytes;
        const uint64_t from = static_cast<uint64_t>(y - ry) * rowBytes + srcSkip;
        if (clear) {
            std::memset(dst + rowStart, 0, dstSkip);
        }
        std::memcpy(dst + rowStart + dstSkip, src + from, length);
        if (clear) {
            std::memset(dst + rowStart + dstSkip + length, 0, rowBytes - dstSkip - length);
        }
    }
    if (clear) {
        const uint64_t rest = static_cast<uint64_t>(endRow) * rowBytes;
        std::memset(dst + rest, 0, uint64_t{rows} * rowBytes - rest);
    }
}

// Sets to 0 the bytes of a picture's buffer that lie in none of its planes: the chroma rows
// of an odd-width planar picture are one byte narrower than the room the buffer gives them.
void clearBeyondPlanes(const FrameLayout& layout, Frame& dst) {
    uint64_t end = 0;
    for (int i = 0; i < layout.planeCount; ++i) {
        const PlaneLayout& p = layout.planes[i];
        end = std::max<uint64_t>(end, p.offset + uint64_t{p.rows} * p.rowBytes);
    }
    uint32_t length = 0;
    if (frameBufferLength(dst.fourcc, dst.width, dst.height, length) && end < length) {
        std::memset(dst.data + end, 0, length - end);
    }
}

// A refused move copies the picture as it is; with `clear` over a cleared buffer, as the
// moves that are not refused leave every byte they do not write.
void copyUnmoved(const Frame& src, Frame& dst, bool clear) {
    uint32_t length = 0;
    if (clear) {
        std::memset(
            dst.data, 0,
            frameBufferLength(dst.fourcc, dst.width, dst.height, length) ? length : dst.size);
    }
    dst = src;
}

// Shifts a frame with a single plane, by whole pixels of its format's alignment.
void shiftSinglePlane(const Frame& src, Frame& dst, int64_t dx32, int64_t dy32, bool clear) {
    const FormatInfo& info = *formatInfo(src.fourcc);
    const int64_t dx = alignShift(dx32, info.shiftAlignX);
    const int64_t dy = alignShift(dy32, info.shiftAlignY);
    if (!shiftFits(dx, dy, src.width, src.height)) {
        copyUnmoved(src, dst, clear);
        return;
    }
    const PlaneLayout plane = frameLayout(src.fourcc, src.width, src.height).planes[0];
    const int64_t bx = info.bytesPerPixel * dx;
    shiftPlane(src, dst, plane, bx, dy, plane.rowBytes - std::llabs(bx), clear);
}

}  // namespace

void JitterquellOpenCv::translateSemiPlanar(const Frame& src, Frame& dst, int32_t dx32,
                                            int32_t dy32, bool clearUncovered) {
    // Both shifts even: the interleaved chroma pairs move by whole samples with their pixels.
    const FormatInfo& info = *formatInfo(src.fourcc);
    const int64_t dx = alignShift(dx32, info.shiftAlignX);
    const int64_t dy = alignShift(dy32, info.shiftAlignY);
    if (!shiftFits(dx, dy, src.width, src.height)) {
        copyUnmoved(src, dst, clearUncovered);
        return;
    }
    const FrameLayout layout = frameLayout(src.fourcc, src.width, src.height);
    const PlaneLayout& luma = layout.planes[0];
    const PlaneLayout& chroma = layout.planes[1];
    const uint64_t length = src.width - std::llabs(dx);
    shiftPlane(src, dst, luma, dx, dy, length, clearUncovered);
    shiftPlane(src, dst, chroma, dx, dy / (int64_t{1} << info.chromaShiftY), length,
               clearUncovered);
}

void JitterquellOpenCv::translatePacked422(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                           bool clearUncovered) {
    // Whole pixel pairs only, so that every pair keeps its shared chroma.
    shiftSinglePlane(src, dst, dx, dy, clearUncovered);
}

void JitterquellOpenCv::translatePlanar420(const Frame& src, Frame& dst, int32_t dx32, int32_t dy32,
                                           bool clearUncovered) {
    const int64_t dx = dx32;
    const int64_t dy = dy32;
    if (!shiftFits(dx, dy, src.width, src.height)) {
        copyUnmoved(src, dst, clearUncovered);
        return;
    }
    const FrameLayout layout = frameLayout(src.fourcc, src.width, src.height);
    const PlaneLayout& luma = layout.planes[0];
    shiftPlane(src, dst, luma, dx, dy, luma.rowBytes - std::llabs(dx), clearUncovered);
    // The chroma planes move by the truncated half shift. Their segment is half of what the
    // luma segment covers, which for an odd shift is one byte short of the room left.
    const FormatInfo& info = *formatInfo(src.fourcc);
    const int64_t cx = dx / (int64_t{1} << info.chromaShiftX);
    const int64_t cy = dy / (int64_t{1} << info.chromaShiftY);
    const uint64_t chromaLength = (src.width - std::llabs(dx)) >> info.chromaShiftX;
    const PlaneLayout& first = layout.planes[1];
    const PlaneLayout& second = layout.planes[2];
    shiftPlane(src, dst, first, cx, cy, chromaLength, clearUncovered);
    shiftPlane(src, dst, second, cx, cy, chromaLength, clearUncovered);
    if (clearUncovered) {
        clearBeyondPlanes(layout, dst);
    }
}

void JitterquellOpenCv::translateGray(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                      bool clearUncovered) {
    shiftSinglePlane(src, dst, dx, dy, clearUncovered);
}

void JitterquellOpenCv::translatePacked24(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                          bool clearUncovered) {
    shiftSinglePlane(src, dst, dx, dy, clearUncovered);
}

}  // namespace quell
}  // namespace qv
