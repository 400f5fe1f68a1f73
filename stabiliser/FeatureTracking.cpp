// Pyramidal Lucas-Kanade tracking of feature points.
//
// The vectorised tracker (FeatureTrackingKernel.h, built for AVX2 and for AVX-512)
// reproduces, bit for bit, the arithmetic of the x86 build of cv::calcOpticalFlowPyrLK for
// one-channel 8-bit images. On first use each build the processor can run is run against
// cv::calcOpticalFlowPyrLK on a test scene; if the installed library gives anything else
// (another version or build), or the dispatch level is below AVX2, every call goes to
// cv::calcOpticalFlowPyrLK instead.
#include "FeatureTracking.h"
#include "SimdDispatch.h"
#include "TrackingPyramid.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace qv {
namespace quell {

namespace {

const cv::Size kWindowSize(kTrackWindow, kTrackWindow);
constexpr int kMaxIterations = kTrackMaxIterations;
constexpr double kEpsilon = kTrackEpsilon;
constexpr double kMinEigenvalue = kTrackMinEigenvalue;

cv::TermCriteria trackCriteria() {
    return cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, kMaxIterations,
                            kEpsilon);
}

}  // namespace

void buildTrackingPyramid(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    buildDerivativePyramid(image, pyramid);
}

void trackFeaturesReference(const std::vector<cv::Mat>& prevPyramid,
                            const std::vector<cv::Mat>& nextPyramid,
                            const std::vector<cv::Point2f>& prevPoints,
                            std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status,
                            std::vector<float>& error) {
    // The error must be asked for: while computing it the tracker also drops points whose
    // final position left the image.
    cv::calcOpticalFlowPyrLK(prevPyramid, nextPyramid, prevPoints, nextPoints, status, error,
                             kWindowSize, kTrackLevels, trackCriteria(), 0, kMinEigenvalue);
}

namespace {

using TrackKernel = bool (*)(const std::vector<cv::Mat>&, const std::vector<cv::Mat>&,
                             const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&,
                             std::vector<uint8_t>&);

// The kernel of a level, or nullptr below AVX2.
TrackKernel kernelOf(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512:
            return trackFeaturesAvx512;
        case SimdLevel::Avx2:
            return trackFeaturesAvx2;
        case SimdLevel::Sse2:
        case SimdLevel::Scalar:
            break;
    }
    return nullptr;
}

}  // namespace

bool trackFeaturesFast(const std::vector<cv::Mat>& prevPyramid,
                       const std::vector<cv::Mat>& nextPyramid,
                       const std::vector<cv::Point2f>& prevPoints,
                       std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status) {
    const TrackKernel kernel = kernelOf(simdLevel());
    return kernel != nullptr && kernel(prevPyramid, nextPyramid, prevPoints, nextPoints, status);
}

namespace {

// Runs a level's kernel and the reference on a scene with strong and weak texture, a shift,
// points near and beyond the borders, and compares every bit of their results.
bool fastTrackerMatchesReference(SimdLevel level) {
    cv::Mat noise(120, 160, CV_8UC1);
    cv::RNG rng(0x51ab1e);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat previous;
    cv::GaussianBlur(noise, previous, cv::Size(0, 0), 1.5);
    previous(cv::Rect(20, 20, 40, 30)).setTo(250);
    previous(cv::Rect(90, 60, 30, 40)).setTo(5);
    cv::Mat next;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 0.999, 0.02, 1.7, -0.02, 0.999, -2.3);
    cv::warpAffine(previous, next, shift, previous.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT_101);

    std::vector<cv::Point2f> points;
    for (float y = -12.f; y < 135.f; y += 7.3f) {
        for (float x = -12.f; x < 175.f; x += 6.1f) {
            points.emplace_back(x, y);
        }
    }
    std::vector<cv::Mat> prevPyramid, nextPyramid;
    buildTrackingPyramid(previous, prevPyramid);
    buildTrackingPyramid(next, nextPyramid);

    std::vector<cv::Point2f> fastPoints, referencePoints;
    std::vector<uint8_t> fastStatus, referenceStatus;
    std::vector<float> error;
    const TrackKernel kernel = kernelOf(level);
    if (kernel == nullptr || !simdSupported(level) ||
        !kernel(prevPyramid, nextPyramid, points, fastPoints, fastStatus)) {
        return false;
    }
    trackFeaturesReference(prevPyramid, nextPyramid, points, referencePoints, referenceStatus,
                           error);
    return fastStatus == referenceStatus && fastPoints.size() == referencePoints.size() &&
           std::memcmp(fastPoints.data(), referencePoints.data(),
                       fastPoints.size() * sizeof(cv::Point2f)) == 0;
}

}  // namespace

bool fastTrackerInUse() {
    // A check that cannot run (the library failing on the test scene) counts as a mismatch:
    // every call at that level then goes to cv::calcOpticalFlowPyrLK, which reports its own
    // errors.
    // Levels without a kernel stay false.
    constexpr size_t kLevels = static_cast<size_t>(SimdLevel::Avx512) + 1;
    static const std::array<bool, kLevels> matches = [] {
        std::array<bool, kLevels> result{};
        for (SimdLevel level : {SimdLevel::Avx2, SimdLevel::Avx512}) {
            try {
                result[static_cast<size_t>(level)] = fastTrackerMatchesReference(level);
            } catch (const std::exception&) {
                result[static_cast<size_t>(level)] = false;
            }
        }
        return result;
    }();
    return matches[static_cast<size_t>(simdLevel())];
}

void trackFeatures(const std::vector<cv::Mat>& prevPyramid, const std::vector<cv::Mat>& nextPyramid,
                   const std::vector<cv::Point2f>& prevPoints, std::vector<cv::Point2f>& nextPoints,
                   std::vector<uint8_t>& status, std::vector<float>& error) {
    if (fastTrackerInUse() &&
        trackFeaturesFast(prevPyramid, nextPyramid, prevPoints, nextPoints, status)) {
        return;
    }
    trackFeaturesReference(prevPyramid, nextPyramid, prevPoints, nextPoints, status, error);
}

}  // namespace quell
}  // namespace qv
