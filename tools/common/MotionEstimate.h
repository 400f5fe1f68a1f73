#pragma once

// An estimate of a video's camera path made by the tool itself, for plots of videos that
// come without ground truth. Independent of the library: corners from OpenCV's detector,
// tracked with pyramidal optical flow, a robust similarity fit per frame pair.
#include <opencv2/core.hpp>
#include <vector>

#include "GroundTruth.h"

namespace qv {
namespace tools {

class PathEstimator {
public:
    /// Adds the next luma frame (CV_8UC1, the video's size).
    void add(const cv::Mat& luma);
    /// The estimated content displacement of every frame added so far, relative to the first.
    std::vector<Pose> path() const;

private:
    double scale_{1.0};  // video pixels per working pixel
    cv::Mat previous_;
    cv::Mat current_;
    std::vector<cv::Point2f> corners_;
    std::vector<cv::Point2f> tracked_;
    std::vector<uchar> status_;
    std::vector<float> error_;
    std::vector<cv::Point2f> from_;
    std::vector<cv::Point2f> to_;
    std::vector<Similarity> path_;  // accumulated, origin-based, video pixels
    int width_{0};
    int height_{0};
};

}  // namespace tools
}  // namespace qv
