#pragma once

// Pictures the caller owns, described plane by plane: the stabiliser reads and writes them where
// they are, padded rows and separate plane buffers included, without packing them into a `Frame`.
#include <cstddef>
#include <cstdint>

#include "Frame.h"
#include "JitterquellExport.h"

namespace qv {
namespace quell {

/// A picture in memory the caller owns: per plane a pointer and a stride; planes follow
/// frameLayout's order for the format (NV12: luma, interleaved chroma; YU12: Y, U, V; YV12: Y, V,
/// U).
///
/// Rows, bytes a row and the plane count come from the format table (frameLayout): a plane of
/// the view has the rows and row bytes of the same plane of a `Frame` of that format and size,
/// only its rows may lie further apart. Bytes between the end of a row and the next row's start
/// (the padding) are never read or written by the stabiliser.
struct FrameView {
    uint32_t width{0};
    uint32_t height{0};
    Fourcc fourcc{YUV24};
    uint8_t* planes[3]{};  ///< first byte of each plane; unused planes null
    size_t strides[3]{};   ///< bytes from one row of a plane to the next (>= the row's bytes)
};

/// A tight view of a frame's buffer: its planes where frameLayout puts them, strides equal to
/// the row bytes. A frame whose buffer cannot hold its picture (no data, a foreign buffer with a
/// shorter valid length) or whose format has no planes gives a view with null planes, which
/// frameViewProblem refuses.
JQ_API FrameView frameView(Frame& frame);

/// A tight view over a buffer laid out as a `Frame` of that format and size would be (the
/// buffer must hold frameBufferLength bytes). A null buffer gives null planes.
JQ_API FrameView frameView(Fourcc fourcc, uint32_t width, uint32_t height, uint8_t* buffer);

/// Null when the view can be read or written, otherwise a short reason: an unknown or
/// compressed format, a zero width or height, a picture whose tight length does not fit in
/// 32 bits (as for frames), a null plane the format needs, a stride shorter than its plane's row
/// or beyond 2 GiB, a plane whose last byte lies beyond the end of the address space. Every size
/// a `Frame` of the format takes is allowed, odd ones included.
JQ_API const char* frameViewProblem(const FrameView& view);

}  // namespace quell
}  // namespace qv
