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
    switch (fourcc) {
        case GRAY:
            return FormatFamily::Gray;
        case RGB24:
        case BGR24:
        case YUV24:
            return FormatFamily::Packed24;
        case YUYV:
        case UYVY:
            return FormatFamily::Packed422;
        case NV12:
        case NV21:
            return FormatFamily::SemiPlanar;
        case YU12:
        case YV12:
            return FormatFamily::Planar420;
        case H264:
        case HEVC:
        case JPEG:
            return FormatFamily::Compressed;
    }
    return FormatFamily::Unknown;
}

bool frameBufferLength(Fourcc fourcc, uint32_t width, uint32_t height, uint32_t& length) {
    const uint64_t w = width;
    const uint64_t h = height;
    uint64_t bytes = 0;
    switch (formatFamily(fourcc)) {
        case FormatFamily::Gray:
            bytes = w * h;
            break;
        case FormatFamily::Packed24:
            bytes = w * h * 3;
            break;
        case FormatFamily::Packed422:
            bytes = w * h * 2;
            break;
        case FormatFamily::SemiPlanar:
        case FormatFamily::Planar420:
            bytes = w * (h + h / 2);
            break;
        case FormatFamily::Compressed:
            bytes = w * h * 4;
            break;
        case FormatFamily::Unknown:
            return false;
    }
    if (bytes > UINT32_MAX) {
        return false;
    }
    length = static_cast<uint32_t>(bytes);
    return true;
}

FrameLayout frameLayout(Fourcc fourcc, uint32_t w, uint32_t h) {
    FrameLayout layout;
    const uint64_t lumaBytes = uint64_t{w} * h;
    switch (formatFamily(fourcc)) {
        case FormatFamily::Gray:
            layout.planeCount = 1;
            layout.planes[0] = {0, h, w};
            break;
        case FormatFamily::Packed24:
            layout.planeCount = 1;
            layout.planes[0] = {0, h, 3 * w};
            break;
        case FormatFamily::Packed422:
            layout.planeCount = 1;
            layout.planes[0] = {0, h, 2 * w};
            break;
        case FormatFamily::SemiPlanar:
            layout.planeCount = 2;
            layout.planes[0] = {0, h, w};
            layout.planes[1] = {lumaBytes, h / 2, w};
            break;
        case FormatFamily::Planar420: {
            // The chroma planes follow the w * h luma bytes, also for an odd width, so that
            // nothing written to a chroma plane lands in the luma plane.
            const uint64_t chromaStart = lumaBytes;
            const uint64_t chromaBytes = uint64_t{h / 2} * (w / 2);
            layout.planeCount = 3;
            layout.planes[0] = {0, h, w};
            layout.planes[1] = {chromaStart, h / 2, w / 2};
            layout.planes[2] = {chromaStart + chromaBytes, h / 2, w / 2};
            break;
        }
        case FormatFamily::Compressed:
        case FormatFamily::Unknown:
            break;
    }
    return layout;
}

}  // namespace quell
}  // namespace qv
