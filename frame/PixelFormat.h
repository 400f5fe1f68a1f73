#pragma once

#include <cstdint>

#include "Frame.h"
#include "FrameFormat.h"

namespace qv {
namespace quell {

/// Families of pixel formats that share a buffer layout.
enum class FormatFamily {
    Unknown,
    Gray,        ///< GRAY: one plane, 1 byte a pixel
    Packed24,    ///< RGB24, BGR24, YUV24: one plane, 3 bytes a pixel
    Packed422,   ///< YUYV, UYVY: one plane, 4 bytes for each pair of pixels
    SemiPlanar,  ///< NV12, NV21: luma plane, then interleaved chroma at half height
    Planar420,   ///< YU12, YV12: luma plane, then two chroma planes at half width and height
    Compressed   ///< H264, HEVC, JPEG: opaque bytes
};

/// The family of a format, read from its record in the format table.
FormatFamily formatFamily(Fourcc fourcc);

}  // namespace quell
}  // namespace qv
