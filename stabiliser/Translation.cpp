// Whole-pixel translation of every raw pixel format by row copies.
#include "Translation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "FrameFormat.h"
#include "FramePlanes.h"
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
// copies, so that the plane is written once. The unwritten border goes to `uncovered`.
void shiftPlane(const PlaneView& src, const PlaneView& dst, int64_t bx, int64_t ry, uint64_t length,
                bool clear, PlaneBorder& uncovered) {
    const uint32_t rows = dst.rows;
    const uint32_t rowBytes = dst.rowBytes;
    const uint64_t srcSkip = bx < 0 ? static_cast<uint64_t>(-bx) : 0;
    const uint64_t dstSkip = bx > 0 ? static_cast<uint64_t>(bx) : 0;
    const int64_t firstRow = ry > 0 ? ry : 0;
    const int64_t endRow = ry < 0 ? rows + ry : rows;
    const uint64_t tail = rowBytes - dstSkip - length;
    uncovered.left = static_cast<uint32_t>(dstSkip);
    uncovered.right = static_cast<uint32_t>(tail);
    uncovered.top = static_cast<uint32_t>(firstRow);
    uncovered.bottom = static_cast<uint32_t>(rows - endRow);
    if (clear) {
        for (int64_t y = 0; y < firstRow; ++y) {
            std::memset(dst.row(static_cast<size_t>(y)), 0, rowBytes);
        }
    }
    for (int64_t y = firstRow; y < endRow; ++y) {
        uint8_t* const out = dst.row(static_cast<size_t>(y));
        const uint8_t* const in = src.row(static_cast<size_t>(y - ry)) + srcSkip;
        if (clear) {
            std::memset(out, 0, dstSkip);
        }
        std::memcpy(out + dstSkip, in, length);
        if (clear) {
            std::memset(out + dstSkip + length, 0, tail);
        }
    }
    if (clear) {
        for (int64_t y = endRow; y < rows; ++y) {
            std::memset(dst.row(static_cast<size_t>(y)), 0, rowBytes);
        }
    }
}

}  // namespace

bool translateView(FormatFamily family, const FrameView& src, const FrameView& dst, int32_t dx32,
                   int32_t dy32, bool clear, PlaneBorder uncovered[3]) {
    const FormatInfo* info = formatInfo(src.fourcc);
    if (info == nullptr) {
        return false;
    }
    PlaneView from[3];
    PlaneView to[3];
    viewPlanes(src, from);
    viewPlanes(dst, to);
    PlaneBorder ignored[3];
    PlaneBorder* border = uncovered != nullptr ? uncovered : ignored;
    switch (family) {
        case FormatFamily::Gray:
        case FormatFamily::Packed24:
        case FormatFamily::Packed422: {
            // One plane, moved by whole pixels of the format's alignment: whole pixel pairs for
            // the 4:2:2 formats, so that every pair keeps its shared chroma.
            const int64_t dx = alignShift(dx32, info->shiftAlignX);
            const int64_t dy = alignShift(dy32, info->shiftAlignY);
            if (!shiftFits(dx, dy, src.width, src.height)) {
                return false;
            }
            const int64_t bx = info->bytesPerPixel * dx;
            shiftPlane(from[0], to[0], bx, dy, to[0].rowBytes - std::llabs(bx), clear, border[0]);
            return true;
        }
        case FormatFamily::SemiPlanar: {
            // Both shifts even: the interleaved chroma pairs move by whole samples with their
            // pixels.
            const int64_t dx = alignShift(dx32, info->shiftAlignX);
            const int64_t dy = alignShift(dy32, info->shiftAlignY);
            if (!shiftFits(dx, dy, src.width, src.height)) {
                return false;
            }
            const uint64_t length = src.width - std::llabs(dx);
            shiftPlane(from[0], to[0], dx, dy, length, clear, border[0]);
            shiftPlane(from[1], to[1], dx, dy / (int64_t{1} << info->chromaShiftY), length, clear,
                       border[1]);
            return true;
        }
        case FormatFamily::Planar420: {
            const int64_t dx = dx32;
            const int64_t dy = dy32;
            if (!shiftFits(dx, dy, src.width, src.height)) {
                return false;
            }
            shiftPlane(from[0], to[0], dx, dy, to[0].rowBytes - std::llabs(dx), clear, border[0]);
            // The chroma planes move by the truncated half shift. Their segment is half of what
            // the luma segment covers, which for an odd shift is one byte short of the room left.
            const int64_t cx = dx / (int64_t{1} << info->chromaShiftX);
            const int64_t cy = dy / (int64_t{1} << info->chromaShiftY);
            const uint64_t chromaLength = (src.width - std::llabs(dx)) >> info->chromaShiftX;
            shiftPlane(from[1], to[1], cx, cy, chromaLength, clear, border[1]);
            shiftPlane(from[2], to[2], cx, cy, chromaLength, clear, border[2]);
            return true;
        }
        case FormatFamily::Compressed:
        case FormatFamily::Unknown:
            break;
    }
    return false;
}

namespace {

// The frame form of a whole-pixel move: the view move over the frames' buffers, and where it
// is refused the picture copied as it is. With `clear` the copy goes over a cleared buffer, and
// after a move the bytes of the buffer beyond its planes are cleared too, so that every byte
// the move does not write is 0. A frame whose buffer cannot hold its picture is only copied.
void translateFrame(FormatFamily family, const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                    bool clear) {
    uint32_t length = 0;
    const bool known = frameBufferLength(dst.fourcc, dst.width, dst.height, length);
    const FrameView from = tightView(src);
    const FrameView to = tightView(dst);
    if (from.planes[0] == nullptr || to.planes[0] == nullptr ||
        !translateView(family, from, to, dx, dy, clear, nullptr)) {
        if (clear) {
            std::memset(dst.data, 0, known ? length : dst.size);
        }
        dst = src;
        return;
    }
    if (clear && known) {
        const uint64_t end = tightPlanesEnd(dst.fourcc, dst.width, dst.height);
        if (end < length) {
            std::memset(dst.data + end, 0, length - end);
        }
    }
}

}  // namespace

void JitterquellOpenCv::translateSemiPlanar(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                            bool clearUncovered) {
    translateFrame(FormatFamily::SemiPlanar, src, dst, dx, dy, clearUncovered);
}

void JitterquellOpenCv::translatePacked422(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                           bool clearUncovered) {
    translateFrame(FormatFamily::Packed422, src, dst, dx, dy, clearUncovered);
}

void JitterquellOpenCv::translatePlanar420(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                           bool clearUncovered) {
    translateFrame(FormatFamily::Planar420, src, dst, dx, dy, clearUncovered);
}

void JitterquellOpenCv::translateGray(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                      bool clearUncovered) {
    translateFrame(FormatFamily::Gray, src, dst, dx, dy, clearUncovered);
}

void JitterquellOpenCv::translatePacked24(const Frame& src, Frame& dst, int32_t dx, int32_t dy,
                                          bool clearUncovered) {
    translateFrame(FormatFamily::Packed24, src, dst, dx, dy, clearUncovered);
}

}  // namespace quell
}  // namespace qv
