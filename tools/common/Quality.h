#pragma once

// Measures of a stabilisation run: timing statistics, inter-frame fidelity and the jitter
// left in a camera path.
#include <opencv2/core.hpp>
#include <vector>

#include "GroundTruth.h"

namespace qv {
namespace tools {

/// Mean, median, 95th percentile and maximum of a list of durations.
struct TimeStats {
    double mean{0.0};
    double median{0.0};
    double p95{0.0};
    double max{0.0};
};
/// Statistics of values (nearest-rank percentiles); all zero for an empty list.
TimeStats timeStats(std::vector<double> values);

/// The middle of a picture kept by the fidelity measure: 15 % is cut from each side, which
/// leaves out the border that a moved picture uncovers.
cv::Rect centreCrop(int width, int height);
/// Peak signal-to-noise ratio of two 8-bit pictures over rect, in dB; identical pictures
/// give 100 dB, the cap of the measure.
double psnr(const cv::Mat& a, const cv::Mat& b, const cv::Rect& rect);

/// Jitter of a path: the RMS over frames of the frame-to-frame change of the pose, after the
/// mean change over the whole path (a steady pan) is taken out.
struct Jitter {
    double x{0.0};      // source pixels per frame
    double y{0.0};      // source pixels per frame
    double xy{0.0};     // sqrt(x^2 + y^2)
    double angle{0.0};  // radians per frame
};
Jitter pathJitter(const std::vector<Pose>& path);

/// Share of a pan that a stabilised path keeps: the least-squares slope of the stabilised
/// path over the second half of the frames, projected on the slope of the raw path over the
/// same frames and divided by its length. NaN when the raw path has no pan (its slope below
/// 0.2 pixels per frame, where a shake alone can tilt a short path) or is too short.
double panPassThrough(const std::vector<Pose>& raw, const std::vector<Pose>& stabilised);

}  // namespace tools
}  // namespace qv
