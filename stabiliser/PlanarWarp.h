// The warp of a whole frame view: the picture's plane with the given map.
#pragma once

#include <cstdint>
#include <vector>

#include "FrameView.h"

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

}  // namespace quell
}  // namespace qv
