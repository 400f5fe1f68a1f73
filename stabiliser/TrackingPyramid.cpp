// The tracker's pyramid, as cv::buildOpticalFlowPyramid builds it but with fewer passes: the
// levels are reduced here as cv::pyrDown reduces them, in 16-bit lanes; their mirrored borders
// are written here as strips (the first level copied in the same pass); the derivative images are
// computed here with 256-bit integer operations straight into their bordered buffers, whose zero
// border is written as strips instead of a cv::copyMakeBorder pass over the whole buffer. That path
// is the AVX2 kernel in TrackingPyramidAvx2.cpp; below the AVX2 level cv::buildOpticalFlowPyramid
// does it.
//
// The derivatives are the tracker's Scharr pair: a vertical pass per row,
//   t0 = (above + below) * 3 + row * 10,   t1 = below - above,
// then a horizontal one, dx = t0[x + 1] - t0[x - 1], dy = (t1[x - 1] + t1[x + 1]) * 3 + t1[x] * 10,
// with rows and columns reflected (101) at the edges. Every value fits in 16 bits (|dx|, |dy|
// at most 16 * 255), so the 16-bit lanes give the same bytes as the library's code.
#include "TrackingPyramid.h"
#include "FeatureTracking.h"
#include "SimdDispatch.h"

#include <opencv2/video/tracking.hpp>

namespace qv {
namespace quell {

void buildDerivativePyramid(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    if (simdLevel() < SimdLevel::Avx2 || image.empty() || image.type() != CV_8UC1 ||
        image.isSubmatrix() || !image.isContinuous()) {
        cv::buildOpticalFlowPyramid(image, pyramid, cv::Size(kTrackWindow, kTrackWindow),
                                    kTrackLevels, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT,
                                    true);
        return;
    }
    buildDerivativePyramidAvx2(image, pyramid);
}

}  // namespace quell
}  // namespace qv
