// The working state of the frame transformation beyond the offsets: the warp's scratch space.
#pragma once

#include "PlanarWarp.h"

namespace qv {
namespace quell {

struct TransformState {
    PlanarWarpScratch warp;  // the warp's column table
};

}  // namespace quell
}  // namespace qv
