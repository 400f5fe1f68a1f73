#pragma once

#include <cstdint>

#include "Frame.h"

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

FormatFamily formatFamily(Fourcc fourcc);

/// One plane of a raw picture: where it starts, how many rows and how many bytes a row.
struct PlaneLayout {
    uint64_t offset{0};
    uint32_t rows{0};
    uint32_t rowBytes{0};
};

/// The planes of a raw picture of width w and height h; halves are integer halves.
struct FrameLayout {
    int planeCount{0};
    PlaneLayout planes[3];
};

/// Plane layout of a raw format. Compressed and unknown formats have no planes.
FrameLayout frameLayout(Fourcc fourcc, uint32_t w, uint32_t h);

}  // namespace quell
}  // namespace qv
