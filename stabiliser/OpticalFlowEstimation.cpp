// Motion estimation of types 1 and 2: tracked features and a similarity fit.
#include "FeatureTracking.h"
#include "JitterquellOpenCv.h"
#include "StabiliserInternal.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/calib3d.hpp>

namespace qv {
namespace quell {

namespace {

// Fewer detected points or tracked pairs than this give no measurement.
constexpr size_t kMinPoints = 16;

// True when the first level of pyramid is a copy holding exactly the pixels of image. A
// first level that is the image itself (an image inside a larger one is used in place)
// says nothing about the other levels: such a pyramid is always rebuilt.
bool pyramidShows(const std::vector<cv::Mat>& pyramid, const cv::Mat& image) {
    if (pyramid.size() < 2 || pyramid[0].size() != image.size() ||
        pyramid[0].type() != image.type() || pyramid[0].datastart == image.datastart) {
        return false;
    }
    const size_t rowBytes = static_cast<size_t>(image.cols) * image.elemSize();
    for (int r = 0; r < image.rows; ++r) {
        if (std::memcmp(pyramid[0].ptr(r), image.ptr(r), rowBytes) != 0) {
            return false;
        }
    }
    return true;
}

// The similarity fit of the tracked pairs: a rotation, a uniform scale and a shift mapping a
// previous position to the current one, found by RANSAC and refined; empty when none fits.
cv::Mat fitSimilarity(const std::vector<cv::Point2f>& previous,
                      const std::vector<cv::Point2f>& current) {
    return cv::estimateAffinePartial2D(previous, current, cv::noArray(), cv::RANSAC, 3.0, 2000,
                                       0.99, 10);
}

}  // namespace

void primeSimilarityFit() {
    // OpenCV's first fit in a process sets up its solver, allocates and binds its code, which
    // cost the process's first stream most of a millisecond on its second frame. Made here
    // once on a fixed set of pairs instead. Each fit seeds its own random generator, so this
    // one changes nothing for the later ones.
    static const bool primed = [] {
        std::vector<cv::Point2f> previous;
        std::vector<cv::Point2f> current;
        for (int i = 0; i < 32; ++i) {
            const float x = static_cast<float>(16 + 24 * (i % 8));
            const float y = static_cast<float>(16 + 24 * (i / 8));
            previous.emplace_back(x, y);
            current.emplace_back(x + 1.5f - 0.01f * y, y - 0.5f + 0.01f * x);
        }
        try {
            return !fitSimilarity(previous, current).empty();
        } catch (const cv::Exception&) {
            return false;
        }
    }();
    (void)primed;
}

void JitterquellOpenCv::estimateOpticalFlow() {
    // Every case that cannot measure reports no motion.
    instantX = instantY = instantA = 0.0;

    if (curIndex != 0 && curIndex != 1) {
        return;
    }
    const cv::Mat& previous = grayFrames[curIndex];
    const cv::Mat& current = grayFrames[1 - curIndex];
    // The detector reads procWidth x procHeight bytes of the previous frame.
    if (previous.empty() || current.empty() || !previous.isContinuous() ||
        previous.rows != procHeight || previous.cols != procWidth || previous.type() != CV_8UC1) {
        return;
    }

    // The current frame's pyramid is built first, also when nothing can be measured: the
    // next cycle reads it as the previous frame's, so a stream's second frame builds one
    // pyramid like every later frame.
    if (!pyramidShows(pyramids[1 - curIndex], current)) {
        buildTrackingPyramid(current, pyramids[1 - curIndex]);
    }

    std::vector<cv::Point2f> previousPoints = detectFeatures(
        previous.data, static_cast<uint32_t>(procWidth), static_cast<uint32_t>(procHeight));
    if (previousPoints.size() < kMinPoints) {
        return;
    }

    // The tracker's pyramids, built as cv::calcOpticalFlowPyrLK builds them for itself (same
    // window, levels and borders; the derivatives it would compute for the previous frame
    // included). The previous frame's pyramid is normally the one built for it as the
    // current frame a cycle ago; it is rebuilt whenever it no longer shows that frame.
    if (!pyramidShows(pyramids[curIndex], previous)) {
        buildTrackingPyramid(previous, pyramids[curIndex]);
    }
    trackFeatures(pyramids[curIndex], pyramids[1 - curIndex], previousPoints, trackedPoints,
                  trackStatus, trackError);

    keptPrevious.clear();
    keptCurrent.clear();
    const std::vector<uint8_t>& status = trackStatus;
    for (size_t i = 0; i < previousPoints.size() && i < status.size(); ++i) {
        if (status[i] == 1) {
            keptPrevious.push_back(previousPoints[i]);
            keptCurrent.push_back(trackedPoints[i]);
        }
    }
    if (keptPrevious.size() < kMinPoints) {
        return;
    }

    // M maps a previous position to the current one: a rotation, a uniform scale and a shift.
    const cv::Mat m = fitSimilarity(keptPrevious, keptCurrent);
    if (m.empty()) {
        return;
    }
    const double m00 = m.at<double>(0, 0);
    const double m02 = m.at<double>(0, 2);
    const double m10 = m.at<double>(1, 0);
    const double m12 = m.at<double>(1, 2);

    const double angle = std::atan2(m10, m00);
    // 1 - scale: the shift that a zoom about the image centre gives the image origin is
    // removed from the measured shift, so a zoom alone is no motion.
    const double k = 1.0 - m00 / std::cos(angle);
    const double scale = static_cast<double>(cycleParams.scaleFactor);
    instantX = (m02 - static_cast<double>(procWidth) * k * 0.5) * scale;
    instantY = (m12 - static_cast<double>(procHeight) * k * 0.5) * scale;
    instantA = (cycleParams.type == TYPE_2D_FFT || cycleParams.type == TYPE_2D) ? 0.0 : angle;

    instantX = clampToLimit(instantX, static_cast<double>(cycleParams.xOffsetLimit));
    instantY = clampToLimit(instantY, static_cast<double>(cycleParams.yOffsetLimit));
    instantA = clampToLimit(instantA, static_cast<double>(cycleParams.aOffsetLimit));
}

}  // namespace quell
}  // namespace qv
