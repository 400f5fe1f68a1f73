#include "PixelFormat.h"

namespace qv {
namespace quell {

namespace {

// One record per format, raw formats first. Fields: fourcc, name, compressed, planes, bytes per
// pixel, chroma shift x and y, shift alignment x and y, luma offset and step, subpixel.
const FormatInfo kFormats[] = {
    {YUV24, "YUV24", false, 1, 3, 0, 0, 1, 1, 0, 3, true},
    {NV12, "NV12", false, 2, 1, 1, 1, 2, 2, 0, 1, false},
    {NV21, "NV21", false, 2, 1, 1, 1, 2, 2, 0, 1, false},
    {YU12, "YU12", false, 3, 1, 1, 1, 1, 1, 0, 1, false},
    {YV12, "YV12", false, 3, 1, 1, 1, 1, 1, 0, 1, false},
    {YUYV, "YUYV", false, 1, 2, 1, 0, 2, 1, 0, 2, false},
    {UYVY, "UYVY", false, 1, 2, 1, 0, 2, 1, 1, 2, false},
    {GRAY, "GRAY", false, 1, 1, 0, 0, 1, 1, 0, 1, true},
    {RGB24, "RGB24", false, 1, 3, 0, 0, 1, 1, -1, 3, true},
    {BGR24, "BGR24", false, 1, 3, 0, 0, 1, 1, -1, 3, true},
    {H264, "H264", true, 0, 0, 0, 0, 1, 1, -1, 0, false},
    {HEVC, "HEVC", true, 0, 0, 0, 0, 1, 1, -1, 0, false},
    {JPEG, "JPEG", true, 0, 0, 0, 0, 1, 1, -1, 0, false},
};

// A compressed picture is opaque: its buffer allows this many bytes a pixel.
constexpr uint64_t kCompressedBytesPerPixel = 4;

}  // namespace

const FormatInfo* formatInfo(Fourcc fourcc) {
    for (const FormatInfo& info : kFormats) {
        if (info.fourcc == fourcc) {
            return &info;
        }
    }
    return nullptr;
}

const FormatInfo* formatInfos(int& count) {
    count = static_cast<int>(sizeof(kFormats) / sizeof(kFormats[0]));
    return kFormats;
}

FormatFamily formatFamily(Fourcc fourcc) {
    const FormatInfo* info = formatInfo(fourcc);
    if (info == nullptr) {
        return FormatFamily::Unknown;
    }
    if (info->compressed) {
        return FormatFamily::Compressed;
    }
    if (info->planeCount == 3) {
        return FormatFamily::Planar420;
    }
    if (info->planeCount == 2) {
        return FormatFamily::SemiPlanar;
    }
    switch (info->bytesPerPixel) {
        case 1:
            return FormatFamily::Gray;
        case 2:
            return FormatFamily::Packed422;
        default:
            return FormatFamily::Packed24;
    }
}

bool frameBufferLength(Fourcc fourcc, uint32_t width, uint32_t height, uint32_t& length) {
    const FormatInfo* info = formatInfo(fourcc);
    if (info == nullptr) {
        return false;
    }
    const uint64_t w = width;
    const uint64_t h = height;
    uint64_t bytes = 0;
    if (info->compressed) {
        bytes = w * h * kCompressedBytesPerPixel;
    } else {
        // The first plane, then for the subsampled planar formats one full-width row of
        // chroma bytes for each chroma row.
        bytes = w * h * static_cast<uint64_t>(info->bytesPerPixel);
        if (info->planeCount > 1) {
            bytes += w * (h >> info->chromaShiftY);
        }
    }
    if (bytes > UINT32_MAX) {
        return false;
    }
    length = static_cast<uint32_t>(bytes);
    return true;
}

FrameLayout frameLayout(Fourcc fourcc, uint32_t w, uint32_t h) {
    FrameLayout layout;
    const FormatInfo* info = formatInfo(fourcc);
    if (info == nullptr || info->compressed) {
        return layout;
    }
    const uint64_t lumaBytes = uint64_t{w} * h;
    const uint32_t chromaRows = h >> info->chromaShiftY;
    layout.planeCount = info->planeCount;
    layout.planes[0] = {0, h, w * static_cast<uint32_t>(info->bytesPerPixel)};
    if (info->planeCount == 2) {
        // One plane of interleaved chroma pairs, a full row of bytes for every two pixel rows.
        layout.planes[1] = {lumaBytes, chromaRows, w};
    } else if (info->planeCount == 3) {
        // Two chroma planes at the subsampled size, after the w * h luma bytes also for an odd
        // width, so that nothing written to a chroma plane lands in the luma plane.
        const uint32_t chromaCols = w >> info->chromaShiftX;
        const uint64_t chromaBytes = uint64_t{chromaRows} * chromaCols;
        layout.planes[1] = {lumaBytes, chromaRows, chromaCols};
        layout.planes[2] = {lumaBytes + chromaBytes, chromaRows, chromaCols};
    }
    return layout;
}

}  // namespace quell
}  // namespace qv
