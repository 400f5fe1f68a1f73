#pragma once

// The shaky sample clip: a rendered scene filmed by a camera that pans slowly and shakes.
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "GroundTruth.h"

namespace qv {
namespace tools {

struct SampleSettings {
    int width{640};
    int height{360};
    int frames{150};
    double fps{30.0};
    double jitter{4.0};    // standard deviation of the shake in x and y, pixels
    double rotation{0.5};  // standard deviation of the rotational shake, degrees
    double panX{0.5};      // drift of the picture, pixels per frame, positive right
    double panY{0.0};      // drift of the picture, pixels per frame, positive down
    int objects{3};        // independently moving objects
    bool handheld{false};  // slow hand-held sway instead of the quick shake
    uint64_t seed{1};
};

/// The true content displacement of every frame (GroundTruth.h): a steady pan plus a shake
/// whose x, y and angle each follow a first-order autoregressive process with the standard
/// deviations of the settings: coefficient 0.6 for the quick shake (neighbouring frames are
/// related, most of the motion changes within a few frames), 0.95 for the hand-held sway
/// (the motion drifts over a second or so at 30 frames per second).
std::vector<Pose> cameraPath(const SampleSettings& settings);

/// Renders the frames of a clip. The scene is a picture larger than every view of the path:
/// noise at several scales, shapes with corners and outlines of many sizes, lines and text;
/// independently moving objects are drawn over it in each frame.
class SceneRenderer {
public:
    SceneRenderer(const SampleSettings& settings, const std::vector<Pose>& path);
    /// Writes frame `index` into out (CV_8UC3, width x height).
    void render(int index, cv::Mat& out) const;

private:
    struct MovingObject {
        int shape;  // 0 disc, 1 square, 2 bar
        double size;
        cv::Scalar colour;
        cv::Point2d centre;  // middle of its path, reference-view pixels
        cv::Point2d reach;   // half extent of its path
        double speed[2];     // radians per frame of the two path oscillations
        double phase[2];
        double spin;  // radians per frame
    };

    SampleSettings settings_;
    std::vector<Pose> path_;
    cv::Mat world_;
    cv::Point2d origin_;  // world pixel of reference-view pixel (0, 0)
    std::vector<MovingObject> objects_;
};

}  // namespace tools
}  // namespace qv
