// The frame transformation's affine warp: bilinear, transparent border, byte for byte what
// cv::warpAffine gives with INTER_LINEAR and BORDER_TRANSPARENT.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "SimdDispatch.h"

namespace qv {
namespace quell {

/// Warps src into dst with the own kernels of level (AVX2 kernels at Avx2, AVX-512 ones at
/// Avx512 for one- and two-byte pixels, the plain ones below): m (2 x 3, row-major) maps source to
/// destination positions, any affine map. src and dst are CV_8UC1, CV_8UC2 or CV_8UC3 of one size
/// and type and do not overlap; destination pixels whose 2 x 2 source neighbourhood leaves src keep
/// their bytes. Rows are split over cv::parallel_for_ as cv::warpAffine splits them. columns is
/// scratch space (four ints per destination column), reused between calls. False, with nothing
/// written, for a type, size or level the kernels do not handle (sides of 32767 or more, a buffer
/// of 2 GiB or more, an unsupported level).
bool warpAffineOwn(const cv::Mat& src, cv::Mat& dst, const double m[6],
                   std::vector<int32_t>& columns, SimdLevel level);

/// True when the own kernels of the current level for pixels of `channels` bytes (1, 2 or 3)
/// give exactly the bytes of the installed cv::warpAffine on this processor; each level and
/// pixel size is checked once per process on a test scene.
bool ownWarpInUse(int channels);

/// True when every own kernel of the current level is in use.
bool ownWarpInUse();

/// The frame transformation's warp: the own kernels where ownWarpInUse(channels) and they
/// handle the image, otherwise cv::warpAffine. Same arguments as warpAffineOwn.
void warpAffineTransparent(const cv::Mat& src, cv::Mat& dst, const double m[6],
                           std::vector<int32_t>& columns);

}  // namespace quell
}  // namespace qv
