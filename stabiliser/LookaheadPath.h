#pragma once

// Smoothing of the camera path with a look-ahead: the compensation of a frame is chosen once
// the measured motion of the N frames after it is known (a latency of N frames), or once the
// whole clip is known.
//
// The camera path of an axis is the accumulated measured motion, as the live cycle keeps it,
// and a frame's compensation is its smoothed path less its camera path, the live cycle's form.
//
// A latency of 0 is the live cycle's exponential filter itself (the same code). Any latency
// above 0 smooths with a constant-velocity camera: the path is a position that moves with a
// velocity that changes slowly, seen through the shake. The smoothed path is the
// Rauch-Tung-Striebel estimate of that position from every measurement up to N frames after
// the frame (a fixed-lag smoother), and from the whole clip for the whole-clip form (the
// fixed-interval smoother). The whole-clip estimate is the path s that minimises
//     sum_i (p_i - s_i)^2 + lambda * sum_i (s_{i+1} - 2 s_i + s_{i-1})^2,
// so a steady pan (a straight line) passes with no lag whatever the latency, and lambda sets
// how smooth the path is (lookaheadRoughnessWeight). Each frame holds a few numbers per axis
// and the smoother holds N + 1 frames whatever the stream's length.
#include <cstddef>
#include <vector>

namespace qv {
namespace quell {

/// One frame of a camera path, or a motion, or a compensation, on the three axes.
struct PathPoint {
    double x{0.0};  ///< source pixels, positive to the right
    double y{0.0};  ///< source pixels, positive downwards
    double a{0.0};  ///< radians, positive clockwise on the screen
};

/// The filter coefficient of each axis as the library's parameters hold it (xFilterCoeff,
/// yFilterCoeff, aFilterCoeff): 0 adapts to the recent shake, 1 locks the axis, and a value
/// in between sets how smooth the path is.
struct PathCoefficients {
    float x{0.96f};
    float y{0.96f};
    float a{0.96f};
};

/// The coefficient the look-ahead smooths with where the parameter asks the live cycle to
/// adapt (0): the tools' recommended coefficient.
constexpr float kLookaheadAdaptiveStandIn = 0.96f;

/// The weight lambda of the path's roughness for a coefficient c: the smoothing whose
/// response falls to half power where a Gaussian of c / (1 - c) frames (the exponential
/// filter's mean delay) does. Infinite for a locked axis (c >= 1); 0 (c < 0 or NaN) and the
/// adaptive 0 take kLookaheadAdaptiveStandIn.
double lookaheadRoughnessWeight(float coefficient);

/// What the smoother gives for one frame.
struct SmoothedFrame {
    PathPoint path;          ///< camera path: the accumulated measured motion
    PathPoint compensation;  ///< smoothed path less camera path: how far the frame is moved
};

/// The streaming smoother: takes each frame's measured motion and gives the smoothed frame
/// of N pushes earlier; `flush` gives the rest at the end of the stream. Holds at most N + 1
/// frames; allocates only in its constructor.
class LookaheadSmoother {
public:
    /// A latency of N >= 0 frames (a negative one is taken as 0).
    LookaheadSmoother(int latency, const PathCoefficients& coefficients);

    /// Takes the next frame's measured motion against the frame before it (the first frame's
    /// is 0, as the estimators give it). True when the frame N pushes earlier is ready in `out`.
    bool push(const PathPoint& motion, SmoothedFrame& out);
    /// After the last push: the oldest frame still held, one per call; false when none is left.
    bool flush(SmoothedFrame& out);
    /// Forgets every frame, as at construction.
    void reset();

    int latency() const { return latency_; }
    /// Frames held now, and the most held at once since construction or reset.
    size_t held() const { return count_; }
    size_t mostHeld() const { return mostHeld_; }

    /// One axis of the constant-velocity filter: the estimate after a frame's measurement.
    struct AxisState {
        double position{0.0};
        double velocity{0.0};  // per frame
        double p00{0.0};       // covariance of the estimate
        double p01{0.0};
        double p11{0.0};
    };
    /// One held frame: its camera path and the three axes' filtered estimates.
    struct HeldFrame {
        PathPoint path;
        AxisState axis[3];
    };

private:
    SmoothedFrame smoothOldest(size_t newest) const;

    int latency_;
    double lambda_[3];
    float coefficients_[3];
    std::vector<HeldFrame> ring_;  // N + 1 frames; the oldest at head_
    size_t head_{0};
    size_t count_{0};
    size_t mostHeld_{0};
    long long frames_{0};  // frames pushed since construction or reset
    PathPoint sum_;        // camera path of the newest frame
    // The live filter, used at latency 0.
    double rings_[3][64]{};
    int ringPos_{0};
    PathPoint smooth_;
};

/// The whole-clip smoother: every frame's measured motion known. Holds one frame of state per
/// frame of the clip and nothing more, whatever the coefficients.
std::vector<SmoothedFrame> smoothWholeClip(const std::vector<PathPoint>& motions,
                                           const PathCoefficients& coefficients);

/// The motions of a camera path: each frame's point less the one before it (the first frame's
/// less 0).
std::vector<PathPoint> motionsOfPath(const std::vector<PathPoint>& path);

}  // namespace quell
}  // namespace qv
