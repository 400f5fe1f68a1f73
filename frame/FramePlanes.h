// The planes of a frame view as the stages walk them: pointer, stride, rows and bytes a row,
// and the row-by-row copies, fills and checks that several stages share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Frame.h"
#include "FrameView.h"

namespace qv {
namespace quell {

/// One plane of a view: rows of rowBytes bytes, stride bytes apart.
struct PlaneView {
    uint8_t* data{nullptr};
    size_t stride{0};
    uint32_t rows{0};
    uint32_t rowBytes{0};

    uint8_t* row(size_t y) const { return data + y * stride; }
    /// True when the plane holds at least one byte.
    bool holdsBytes() const { return rows > 0 && rowBytes > 0; }
};

/// The planes of a view with the rows and row bytes of its format's table; returns their count
/// (0 for compressed and unknown formats). A plane of one row takes its row bytes as stride,
/// so that nothing downstream steps over a stride no row needs.
int viewPlanes(const FrameView& view, PlaneView planes[3]);

/// The tight view of a frame for the library's own reading and writing: null planes when the
/// frame's buffer cannot hold its picture (see frameView).
FrameView tightView(const Frame& frame);

/// True when a byte of a plane of a lies in a plane of b.
bool viewsOverlap(const FrameView& a, const FrameView& b);

/// Copies every plane of src into dst (same format and size), row by row.
void copyView(const FrameView& src, const FrameView& dst);

/// Sets every byte of dst's planes (not the padding) to value.
void fillView(const FrameView& dst, uint8_t value);

/// Copies rows [top, top + rows) of bytes [left, left + bytes) from one plane to another of the
/// same geometry.
void copyPlaneRect(const PlaneView& from, const PlaneView& to, uint32_t left, uint32_t top,
                   uint32_t bytes, uint32_t rows);

/// Bytes of a picture's tight buffer that lie in none of its planes (the room the odd-width
/// planar layout leaves after its chroma planes): the offset of the first such byte.
uint64_t tightPlanesEnd(Fourcc fourcc, uint32_t width, uint32_t height);

}  // namespace quell
}  // namespace qv
