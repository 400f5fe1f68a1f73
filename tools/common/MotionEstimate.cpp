/*
 * Estimates a camera path by chaining the motion between neighbouring frames. Each added frame is
 * shrunk, compared with the one before and appended to the path in full-size pixels, so frames
 * must arrive in display order.
 */
#include "MotionEstimate.h"

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace qv {
namespace tools {

void PathEstimator::add(const cv::Mat& luma) {
    if (path_.empty()) {
        width_ = luma.cols;
        height_ = luma.rows;
        // A width of 1280 gives 4; widths up to 320 are not enlarged.
        scale_ = std::max(1.0, luma.cols / 320.0);
    }
    cv::resize(luma, current_,
               cv::Size(static_cast<int>(luma.cols / scale_), static_cast<int>(luma.rows / scale_)),
               0, 0, cv::INTER_AREA);
    Similarity step;
    if (!previous_.empty()) {
        cv::goodFeaturesToTrack(previous_, corners_, 300, 0.01, 6);
        if (corners_.size() >= 8) {
            cv::calcOpticalFlowPyrLK(previous_, current_, corners_, tracked_, status_, error_);
            from_.clear();
            to_.clear();
            for (size_t i = 0; i < corners_.size(); ++i) {
                if (status_[i] != 0) {
                    from_.push_back(corners_[i]);
                    to_.push_back(tracked_[i]);
                }
            }
            if (from_.size() >= 8) {
                const cv::Mat m =
                    cv::estimateAffinePartial2D(from_, to_, cv::noArray(), cv::RANSAC, 1.0);
                if (!m.empty()) {
                    // The fit may also scale, but that factor is common to both entries and
                    // cancels here.
                    step.angle = std::atan2(m.at<double>(1, 0), m.at<double>(0, 0));
                    // Shifts were measured in shrunken pixels; angles need no such correction.
                    step.tx = m.at<double>(0, 2) * scale_;
                    step.ty = m.at<double>(1, 2) * scale_;
                }
            }
        }
    }
    // The step maps the previous frame to this one, so it goes outside. Without a usable fit it is
    // the identity, and the path repeats its last position.
    path_.push_back(path_.empty() ? Similarity{} : compose(step, path_.back()));
    std::swap(previous_, current_);
}

std::vector<Pose> PathEstimator::path() const {
    std::vector<Pose> poses;
    poses.reserve(path_.size());
    for (const Similarity& s : path_) {
        poses.push_back(toPose(s, width_, height_));
    }
    return poses;
}

}  // namespace tools
}  // namespace qv
