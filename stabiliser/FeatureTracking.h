// Pyramidal Lucas-Kanade tracking of feature points, for the optical-flow estimator.
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace qv {
namespace quell {

/// Side of the square search window, pixels.
constexpr int kTrackWindow = 21;
/// Highest pyramid level the tracker uses (level 0 is the image itself).
constexpr int kTrackLevels = 3;
/// Iterations, epsilon (pixels) and minimum eigenvalue of the tracker's stop criteria.
constexpr int kTrackMaxIterations = 30;
constexpr double kTrackEpsilon = 0.01;
constexpr double kTrackMinEigenvalue = 0.0001;

/// Builds the tracker's pyramid of an 8-bit gray image: each level followed by its
/// derivatives, with the borders the tracker reads around them.
void buildTrackingPyramid(const cv::Mat& image, std::vector<cv::Mat>& pyramid);

/// Tracks prevPoints from the image of prevPyramid into the image of nextPyramid, both
/// built by buildTrackingPyramid, and fills nextPoints and status (1 where a point was
/// found). The result is the one cv::calcOpticalFlowPyrLK gives for these pyramids with the
/// stabiliser's settings: window 21 x 21, level 3, at most 30 iterations, epsilon 0.01,
/// no flags and a minimum eigenvalue of 0.0001. error is scratch space for that call.
void trackFeatures(const std::vector<cv::Mat>& prevPyramid, const std::vector<cv::Mat>& nextPyramid,
                   const std::vector<cv::Point2f>& prevPoints, std::vector<cv::Point2f>& nextPoints,
                   std::vector<uint8_t>& status, std::vector<float>& error);

/// The same tracking done by cv::calcOpticalFlowPyrLK itself.
void trackFeaturesReference(const std::vector<cv::Mat>& prevPyramid,
                            const std::vector<cv::Mat>& nextPyramid,
                            const std::vector<cv::Point2f>& prevPoints,
                            std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status,
                            std::vector<float>& error);

/// The same tracking done by this library's vectorised tracker: its AVX-512 kernel at the
/// AVX-512 level, its AVX2 kernel at the AVX2 level. False, with nothing written, when the
/// dispatch level is below AVX2 or the pyramids are not laid out as buildTrackingPyramid
/// lays them out.
bool trackFeaturesFast(const std::vector<cv::Mat>& prevPyramid,
                       const std::vector<cv::Mat>& nextPyramid,
                       const std::vector<cv::Point2f>& prevPoints,
                       std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status);

/// True when trackFeatures uses the vectorised tracker: the dispatch level is AVX2 or above
/// and, checked once per process for each kernel, the level's kernel gives exactly the
/// results of the installed cv::calcOpticalFlowPyrLK.
bool fastTrackerInUse();

/// The AVX2 kernel behind trackFeaturesFast, whatever the dispatch level; the caller makes
/// sure the processor has AVX2. False, with nothing written, when the pyramids are not laid
/// out as buildTrackingPyramid lays them out (or the build has no AVX2 code).
bool trackFeaturesAvx2(const std::vector<cv::Mat>& prevPyramid,
                       const std::vector<cv::Mat>& nextPyramid,
                       const std::vector<cv::Point2f>& prevPoints,
                       std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status);

/// The same kernel built for AVX-512 (F, BW, VL, VNNI and VBMI); the caller makes sure the
/// processor has them.
bool trackFeaturesAvx512(const std::vector<cv::Mat>& prevPyramid,
                         const std::vector<cv::Mat>& nextPyramid,
                         const std::vector<cv::Point2f>& prevPoints,
                         std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status);

}  // namespace quell
}  // namespace qv
