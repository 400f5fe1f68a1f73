#pragma once

// Smoothing of the camera path with a look-ahead: the compensation of a frame is chosen once
// the measured motion of the N frames after it is known (a latency of N frames), or once the
// whole clip is known.
//
// The camera path of an axis is the accumulated measured motion, as the live cycle keeps it,
// and a frame's compensation is its smoothed path less its camera path, the live cycle's form.
//
// A latency of 0 is the live cycle's exponential filter itself (the same code). Above 0 the
// smoothed path of a frame is a weighted sum of the camera path over a window of frames: up to
// F frames after it (F = min(N, R)) and P frames before it. Of all weights over that window
// that sum to 1, they are the ones with the least sum of squared changes from one frame to the
// next (so white shake leaves the least frame-to-frame motion) plus a penalty on their first
// moment (the lag of a pan): a cubic in the frame distance that falls to 0 just outside both
// ends. The penalty makes a window of a few dozen frames or more pass a steady pan with no lag
// (but a hair), while the short windows of a stream's first frames lean toward holding the
// view rather than extrapolating a pan from a few shaky frames. The whole clip takes the
// symmetric window of R frames on each side, R set by the filter coefficient; a shorter future
// (F < R) takes a longer past, P = 2 R - F, which steadies the pan's estimate. Near the ends
// of a clip or a stream the window is cut to the frames there are and the weights are solved
// for it again. A latency of R or more is the whole-clip smoothing exactly.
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
/// in between sets how smooth the path is. Values the parameters refuse are taken as the
/// nearest they hold: NaN and negative ones as kLookaheadAdaptiveStandIn, above 1 as 1.
struct PathCoefficients {
    float x{0.96f};
    float y{0.96f};
    float a{0.96f};
};

/// The coefficient the look-ahead smooths with where the parameter asks the live cycle to
/// adapt (0): the tools' recommended coefficient.
constexpr float kLookaheadAdaptiveStandIn = 0.96f;

/// The most frames on each side that the whole-clip smoothing reads (a minute at 30 frames per
/// second), whatever the coefficient: coefficients this close to 1 hold the view nearly as a
/// locked axis does, and the work and the memory stay bounded.
constexpr int kLookaheadLongestRadius = 1800;

/// Frames the past of the window grows by for each frame its future lacks: a shorter future is
/// made up by a longer past, so that the window keeps its 2 R + 1 frames and its noise stays
/// low, while the pan it passes is taken from a span no longer than the whole clip's.
constexpr double kLookaheadPastStretch = 1.0;

/// Frames on each side of a frame that the whole-clip smoothing of an axis reads for a
/// coefficient c: 4 times c / (1 - c) (the exponential filter's mean delay), at most
/// kLookaheadLongestRadius; 0 for a locked axis (c >= 1). The adaptive 0, values below it and
/// NaN take kLookaheadAdaptiveStandIn.
int lookaheadRadius(float coefficient);

/// True when the coefficient locks the axis: it holds the view before the first frame.
bool lookaheadLocked(float coefficient);

/// Frames before a frame that the smoothing reads when it reads `future` frames after it, for
/// an axis whose whole-clip radius is `radius`.
int lookaheadPast(int future, int radius);

/// What the smoother gives for one frame.
struct SmoothedFrame {
    PathPoint path;          ///< camera path: the accumulated measured motion
    PathPoint compensation;  ///< smoothed path less camera path: how far the frame is moved
};

/// The streaming smoother: takes each frame's measured motion and gives the smoothed frame of
/// N pushes earlier; `flush` gives the rest at the end of the stream. At most N + 1 frames are
/// pending (pushed and not yet given back); beside them it keeps the camera path of the past
/// window (three numbers a frame). Allocates only in its constructor.
class LookaheadSmoother {
public:
    /// A latency of N >= 0 frames (a negative one is taken as 0).
    LookaheadSmoother(int latency, const PathCoefficients& coefficients);

    /// Takes the next frame's measured motion against the frame before it (the first frame's
    /// is 0, as the estimators give it). True when the frame N pushes earlier is ready in `out`.
    bool push(const PathPoint& motion, SmoothedFrame& out);
    /// After the last push: the oldest pending frame, one per call; false when none is left.
    bool flush(SmoothedFrame& out);
    /// Forgets every frame, as at construction.
    void reset();

    int latency() const { return latency_; }
    /// Frames pushed and not yet given back, and the most there were at once (N + 1 during
    /// a push that gives a frame back).
    size_t pending() const { return static_cast<size_t>(pushed_ - given_); }
    size_t mostPending() const { return mostPending_; }
    /// Camera path points kept: the pending frames and the past window.
    size_t pathCapacity() const { return path_.size(); }

private:
    SmoothedFrame smoothFrame(long long frame) const;

    int latency_;
    float coefficients_[3];
    bool locked_[3];
    int future_[3];                // frames after a frame that each axis reads
    int past_[3];                  // frames before it
    std::vector<PathPoint> path_;  // camera path of the latest frames, by frame modulo size
    long long pushed_{0};
    long long given_{0};
    size_t mostPending_{0};
    PathPoint sum_;  // camera path of the newest frame
    // The live filter, used at latency 0.
    double rings_[3][64]{};
    int ringPos_{0};
    PathPoint smooth_;
};

/// The whole-clip smoother: every frame's measured motion known. Reads at most
/// 2 * kLookaheadLongestRadius + 1 frames for each frame and keeps the clip's camera path.
std::vector<SmoothedFrame> smoothWholeClip(const std::vector<PathPoint>& motions,
                                           const PathCoefficients& coefficients);

/// The motions of a camera path: each frame's point less the one before it (the first frame's
/// less 0).
std::vector<PathPoint> motionsOfPath(const std::vector<PathPoint>& path);

}  // namespace quell
}  // namespace qv
