// The tracker's image pyramid with derivatives, built without the extra passes of
// cv::buildOpticalFlowPyramid and byte for byte the same.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace qv {
namespace quell {

/// Builds exactly what cv::buildOpticalFlowPyramid(image, pyramid, cv::Size(21, 21), 3, true,
/// cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true) builds: each level followed by its Scharr
/// derivatives, every entry a view with a 21-pixel border inside its own buffer. Buffers that
/// pyramid already holds are reused when their size and type fit, as that call does.
void buildDerivativePyramid(const cv::Mat& image, std::vector<cv::Mat>& pyramid);

/// The AVX2 kernel behind buildDerivativePyramid, whatever the dispatch level: the caller
/// makes sure the processor has AVX2 and that image is a non-empty, continuous CV_8UC1 image
/// that is not a view into a larger one.
void buildDerivativePyramidAvx2(const cv::Mat& image, std::vector<cv::Mat>& pyramid);

}  // namespace quell
}  // namespace qv
