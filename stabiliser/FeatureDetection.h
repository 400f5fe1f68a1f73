// Block-corner feature detection: what the plain code and the kernels of each instruction
// set share.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace qv {
namespace quell {

/// Contrast between a neighbour's block sum and the centre's beyond which the neighbour is
/// darker or brighter (on 9-pixel sums).
constexpr int32_t kContrast = 45;

/// Widest and tallest block grids of the AVX2 single-pass path: its per-column maxima live on
/// the stack and its row indices in int16. Larger grids take the row-by-row path.
constexpr uint32_t kMaxFusedAcross = 2048;
constexpr uint32_t kMaxFusedDown = 32767;

/// SSE2 kernel: the responses of eight neighbourhoods side by side, from ten block sums of
/// each of the three rows.
void responsesOfEightSse2(const uint16_t* top, const uint16_t* mid, const uint16_t* bot,
                          uint16_t* out);

/// AVX2 kernel: block sums, responses and selection in one pass down the grid. Needs
/// 18 <= blocksAcross <= kMaxFusedAcross and blocksDown <= kMaxFusedDown.
void detectFusedAvx2(const uint8_t* pixels, uint32_t width, uint32_t blocksAcross,
                     uint32_t blocksDown, uint32_t cellWidth, uint32_t cellHeight, uint16_t* sums,
                     uint16_t* response, std::vector<cv::Point2f>& points);

}  // namespace quell
}  // namespace qv
