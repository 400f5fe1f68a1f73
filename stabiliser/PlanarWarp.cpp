// The warp of a frame view and the border it may leave unwritten.
#include "PlanarWarp.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "AffineWarp.h"
#include "FrameFormat.h"
#include "FramePlanes.h"
#include "PixelFormat.h"

namespace qv {
namespace quell {

namespace {

// Warps one plane of cols x rows pixels of cn bytes, held where the views put it.
void warpPlane(uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, uint32_t cols,
               uint32_t rows, int cn, const double m[6], std::vector<int32_t>& columns) {
    if (cols == 0 || rows == 0) {
        return;
    }
    const size_t rowBytes = size_t{cols} * static_cast<size_t>(cn);
    const cv::Mat from(static_cast<int>(rows), static_cast<int>(cols), CV_8UC(cn), src,
                       rows > 1 ? srcStride : rowBytes);
    cv::Mat to(static_cast<int>(rows), static_cast<int>(cols), CV_8UC(cn), dst,
               rows > 1 ? dstStride : rowBytes);
    warpAffineTransparent(from, to, m, columns);
}

// The pixels along each side of a w x h plane that a warp by m may leave unwritten. A pixel is
// written where its source neighbourhood lies inside the source, that is inside the image of
// the source rectangle (0, 0)..(w - 1, h - 1). For a map that keeps the picture's orientation
// and turns it by less than 45 degrees, the rectangle between the inner corners of that image
// (the larger of the two left corners, the smaller of the two right ones, and so on) lies
// inside it; everything unwritten lies beyond it. Two pixels of slack take up the rounding of
// the fixed-point sampling positions.
PlaneBorder warpBorderPixels(uint32_t w, uint32_t h, const double m[6]) {
    const PlaneBorder everything{w, w, h, h};
    if (w < 2 || h < 2) {
        return everything;
    }
    const double right = w - 1.0;
    const double bottom = h - 1.0;
    const double x00 = m[2];
    const double y00 = m[5];
    const double x10 = m[0] * right + m[2];
    const double y10 = m[3] * right + m[5];
    const double x01 = m[1] * bottom + m[2];
    const double y01 = m[4] * bottom + m[5];
    const double x11 = m[0] * right + m[1] * bottom + m[2];
    const double y11 = m[3] * right + m[4] * bottom + m[5];
    const double det = m[0] * m[4] - m[1] * m[3];
    // Written so that NaN fails every test.
    if (!(det > 0.0 && x10 > x00 && x11 > x01 && y01 > y00 && y11 > y10)) {
        return everything;
    }
    constexpr double kSlack = 2.0;
    const double innerLeft = std::max(x00, x01) + kSlack;
    const double innerRight = std::min(x10, x11) - kSlack;
    const double innerTop = std::max(y00, y10) + kSlack;
    const double innerBottom = std::min(y01, y11) - kSlack;
    auto clampCount = [](double value, uint32_t limit) {
        if (!(value > 0.0)) {
            return 0u;
        }
        return value >= limit ? limit : static_cast<uint32_t>(value);
    };
    PlaneBorder border;
    border.left = clampCount(std::ceil(innerLeft), w);
    border.right = clampCount(w - std::floor(innerRight), w);
    border.top = clampCount(std::ceil(innerTop), h);
    border.bottom = clampCount(h - std::floor(innerBottom), h);
    return border;
}

// A border in pixels of cn bytes in a plane whose rows hold `cols` such pixels and end with
// `rowBytes - cn * cols` bytes no warp writes.
PlaneBorder toBytes(const PlaneBorder& pixels, uint32_t cn, uint32_t cols, uint32_t rowBytes) {
    PlaneBorder bytes;
    bytes.left = std::min(rowBytes, pixels.left * cn);
    bytes.right = std::min(rowBytes, pixels.right * cn + (rowBytes - cols * cn));
    bytes.top = pixels.top;
    bytes.bottom = pixels.bottom;
    return bytes;
}

}  // namespace

void reservePlanarWarp(const FrameView& view, PlanarWarpScratch& scratch) {
    const size_t columns = 2 * static_cast<size_t>(view.width);
    if (scratch.columns.size() < columns) {
        scratch.columns.resize(columns);
    }
}

void warpFirstPlane(const FrameView& src, const FrameView& dst, const double m[6],
                    PlanarWarpScratch& scratch) {
    const FormatInfo* info = formatInfo(src.fourcc);
    PlaneView from[3];
    PlaneView to[3];
    if (info == nullptr || viewPlanes(src, from) == 0) {
        return;
    }
    viewPlanes(dst, to);
    warpPlane(from[0].data, from[0].stride, to[0].data, to[0].stride, src.width, src.height,
              info->bytesPerPixel, m, scratch.columns);
}

void warpUncovered(const FrameView& view, const double m[6], PlaneBorder border[3]) {
    const FormatInfo* info = formatInfo(view.fourcc);
    PlaneView planes[3];
    const int count = info == nullptr ? 0 : viewPlanes(view, planes);
    for (int i = 0; i < count; ++i) {
        border[i] = PlaneBorder{};
    }
    if (count == 0) {
        return;
    }
    const uint32_t cn = static_cast<uint32_t>(info->bytesPerPixel);
    border[0] =
        toBytes(warpBorderPixels(view.width, view.height, m), cn, view.width, planes[0].rowBytes);
}

}  // namespace quell
}  // namespace qv
