#pragma once

// Small helpers that several test programs share.
#include <cstdint>
#include <string>

#include "Frame.h"
#include "Probe.h"

namespace qv {
namespace quell {

/// The four characters of a pixel format code, for test names and traces.
inline std::string fourccName(Fourcc f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        s += static_cast<char>((static_cast<uint32_t>(f) >> (8 * i)) & 0xFF);
    }
    return s;
}

/// Calls the whole-pixel translation of src's format; false for a format that has none.
inline bool translateByFormat(const Frame& src, Frame& dst, int32_t dx, int32_t dy) {
    using P = JitterquellOpenCvProbe;
    switch (src.fourcc) {
        case GRAY:
            P::translateGray(src, dst, dx, dy);
            return true;
        case RGB24:
        case BGR24:
        case YUV24:
            P::translatePacked24(src, dst, dx, dy);
            return true;
        case YUYV:
        case UYVY:
            P::translatePacked422(src, dst, dx, dy);
            return true;
        case NV12:
        case NV21:
            P::translateSemiPlanar(src, dst, dx, dy);
            return true;
        case YU12:
        case YV12:
            P::translatePlanar420(src, dst, dx, dy);
            return true;
        default:
            return false;
    }
}

}  // namespace quell
}  // namespace qv
