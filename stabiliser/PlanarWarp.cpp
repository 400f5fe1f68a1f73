// The warp of a frame view.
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

}  // namespace quell
}  // namespace qv
