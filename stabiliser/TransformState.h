// The working state of the frame transformation beyond the offsets: the warp's scratch space
// and the kept previous output.
#pragma once

#include "KeptOutput.h"
#include "PlanarWarp.h"

namespace qv {
namespace quell {

struct TransformState {
    PlanarWarpScratch warp;  // the warp's column table and the 4:2:2 planes taken apart
    KeptOutput kept;         // the previous output, kept when the extension asks for it
};

}  // namespace quell
}  // namespace qv
