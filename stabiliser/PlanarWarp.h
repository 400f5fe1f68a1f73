// The warp of a whole frame view: the picture's plane with the given map.
#pragma once

#include <cstdint>
#include <vector>

#include "FrameView.h"
#include "Translation.h"

namespace qv {
namespace quell {

/// Space a warp of a view reuses from call to call.
struct PlanarWarpScratch {
    std::vector<int32_t> columns;  ///< the warp's per-column position steps
};

/// Sizes the scratch for views of this format and size, so that a first warp later in the
/// stream allocates nothing.
void reservePlanarWarp(const FrameView& view, PlanarWarpScratch& scratch);

/// Warps only the first plane of src into dst, with its pixels as they are (GRAY and the
/// 3-byte formats, whose only plane this is): bilinear, the transparent border of
/// cv::warpAffine (INTER_LINEAR, BORDER_TRANSPARENT). m maps source to destination positions.
void warpFirstPlane(const FrameView& src, const FrameView& dst, const double m[6],
                    PlanarWarpScratch& scratch);

/// The border of the first plane (bytes, rows) that a warp by m may leave unwritten: a
/// frame-shaped band that holds every destination pixel whose source neighbourhood may lie
/// outside the source. The whole plane where the map flips or turns the picture by 45 degrees
/// or more.
void warpUncovered(const FrameView& view, const double m[6], PlaneBorder border[3]);

}  // namespace quell
}  // namespace qv
