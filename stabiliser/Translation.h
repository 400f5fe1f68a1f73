// Whole-pixel translation of a frame view, and what a move leaves uncovered.
#pragma once

#include <cstdint>

#include "FrameView.h"
#include "PixelFormat.h"

namespace qv {
namespace quell {

/// Bytes at the start and end of every row and rows at the top and bottom of one plane that a
/// move leaves unwritten (or, for the kept previous output, may leave unwritten).
struct PlaneBorder {
    uint32_t left{0};    ///< bytes at the start of the rows
    uint32_t right{0};   ///< bytes at the end of the rows
    uint32_t top{0};     ///< rows at the top
    uint32_t bottom{0};  ///< rows at the bottom
};

/// Moves src into dst (same format and size, planes apart) by whole pixels the way the format
/// family moves them: shifts made even where pixels share chroma, the chroma planes of YU12
/// and YV12 moved by the truncated half. Returns false, with nothing written, when the shift is
/// refused (half the frame or more, or the most negative int32). With clear, every plane byte
/// the move does not write becomes 0, row by row beside the copies. uncovered, when not null,
/// receives each plane's unwritten border.
bool translateView(FormatFamily family, const FrameView& src, const FrameView& dst, int32_t dx,
                   int32_t dy, bool clear, PlaneBorder uncovered[3]);

}  // namespace quell
}  // namespace qv
