// Motion estimation of types 1 and 2: tracked features and a similarity fit.
#include "JitterquellOpenCv.h"

#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/video/tracking.hpp>

namespace qv {
namespace quell {

namespace {

// Fewer detected points or tracked pairs than this give no measurement.
constexpr size_t kMinPoints = 16;

// Clamps a measurement to +-limit; a value equal to the limit is kept.
inline double clampToLimit(double value, double limit) {
    if (std::fabs(value) > limit) {
        return value > 0.0 ? limit : -limit;
    }
    return value;
}

}  // namespace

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

    std::vector<cv::Point2f> previousPoints = detectFeatures(
        previous.data, static_cast<uint32_t>(procWidth), static_cast<uint32_t>(procHeight));
    if (previousPoints.size() < kMinPoints) {
        return;
    }

    std::vector<cv::Point2f> trackedPoints;
    std::vector<uint8_t> status;
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(
        previous, current, previousPoints, trackedPoints, status, error, cv::Size(21, 21), 3,
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01), 0, 0.0001);

    std::vector<cv::Point2f> keptPrevious;
    std::vector<cv::Point2f> keptCurrent;
    keptPrevious.reserve(previousPoints.size());
    keptCurrent.reserve(previousPoints.size());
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
    const cv::Mat m = cv::estimateAffinePartial2D(keptPrevious, keptCurrent, cv::noArray(),
                                                  cv::RANSAC, 3.0, 2000, 0.99, 10);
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
