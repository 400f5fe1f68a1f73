#pragma once

// What the library knows of each pixel format: one record per format, and the tight layout of
// a picture's planes in a `Frame` buffer. Hosts that hold pictures in other layouts (padded
// rows, separate plane pointers) read it to pack and unpack them.
#include <cstdint>

#include "Frame.h"

namespace qv {
namespace quell {

/// One plane of a raw picture in a `Frame` buffer: where it starts, its rows and bytes a row.
struct PlaneLayout {
    uint64_t offset{0};    ///< first byte of the plane from the start of the buffer
    uint32_t rows{0};      ///< number of rows
    uint32_t rowBytes{0};  ///< bytes of one row; rows follow each other without padding
};

/// The planes of a raw picture of one size, in buffer order.
struct FrameLayout {
    int planeCount{0};  ///< 0 for compressed and unknown formats
    PlaneLayout planes[3];
};

/// One pixel format as the library handles it.
struct FormatInfo {
    Fourcc fourcc;
    const char* name;   ///< the name the tools use, e.g. "NV12"
    bool compressed;    ///< H264, HEVC, JPEG: opaque bytes with no planes
    int planeCount;     ///< planes in the buffer (0 for compressed formats)
    int bytesPerPixel;  ///< bytes one pixel takes in the first plane's rows
    int chromaShiftX;   ///< log2 of the horizontal chroma subsampling (1 for 4:2:2, 4:2:0)
    int chromaShiftY;   ///< log2 of the vertical chroma subsampling (1 for 4:2:0)
    int shiftAlignX;    ///< whole-pixel shifts move by multiples of this many pixels along x
    int shiftAlignY;    ///< and by multiples of this many rows along y
    int lumaOffset;     ///< byte of the first luma sample of a row; -1 when luma is computed
    int lumaStep;       ///< bytes from one luma sample to the next along a row
    bool subpixel;      ///< moved by fractions of a pixel and rotated (otherwise whole pixels)
};

/// The record of a format, or null for an unknown one.
JQ_API const FormatInfo* formatInfo(Fourcc fourcc);

/// Every format the library knows, raw ones first, in a fixed order; count is set to its size.
JQ_API const FormatInfo* formatInfos(int& count);

/// Plane layout of a raw format at width w and height h; compressed and unknown formats have
/// no planes. Halves of odd sizes round down, as the buffer length does.
JQ_API FrameLayout frameLayout(Fourcc fourcc, uint32_t w, uint32_t h);

}  // namespace quell
}  // namespace qv
