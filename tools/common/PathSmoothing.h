#pragma once

// Look-ahead smoothing of the camera path for files, where the future frames are available.
//
// The path is the library's own: the accumulated measured motion of every frame per axis, as
// a stabiliser locked at coefficient 1 compensates it (its compensation is minus the path).
// A smoothed path s gives each frame the compensation s - path, the library's own form.
//
// The smoother is a Gaussian-weighted local linear fit around each frame over a window of at
// most `lookahead` frames on each side. Inside the clip the window is symmetric, so the fit is
// the Gaussian average: a pan passes exactly, with no lag, and a step is followed without
// overshoot. Near the clip's ends the window is cut short, and the linear term keeps a pan
// exact there too.
#include <cstddef>
#include <deque>
#include <vector>

namespace qv {
namespace tools {

/// One frame of the library's camera path: its accumulated measured motion.
struct PathPoint {
    double x{0.0};  // source pixels, positive right
    double y{0.0};  // source pixels, positive down
    double a{0.0};  // radians
};

/// `--lookahead all`: the window is as wide as the smoothing needs (three standard deviations).
constexpr int kLookaheadAll = -1;

/// How the path is smoothed: the Gaussian's standard deviation per axis in frames (infinite for
/// a locked axis, which holds the first frame's view) and the frames of future it may read.
struct PathSmoothing {
    double sigma[3]{24.0, 24.0, 24.0};  // x, y, angle; frames
    int lookahead{kLookaheadAll};       // frames of future, or kLookaheadAll
};

/// The standard deviation that matches the library's filter coefficient c: the exponential
/// filter's mean delay c / (1 - c) frames. 0 (the library's adaptive choice) takes the
/// recommended coefficient 0.96; 1 locks the axis (infinite).
double sigmaForCoefficient(double c);

/// Frames on each side of a frame that the smoothing of an axis reads.
int windowRadius(const PathSmoothing& s, int axis);

/// Smooths a whole path (every frame known).
std::vector<PathPoint> smoothPath(const std::vector<PathPoint>& path, const PathSmoothing& s);

/// A corridor margin at least this large leaves its axis free.
constexpr double kFreeMargin = 1e8;

/// Smooths a whole path within a corridor: no point lies further from the path than `margin`
/// on its axis (the room a crop leaves). Within the corridor the path is the taut string between
/// the smoothed path's ends: straight segments (a constant view or a steady pan) that turn only
/// where the corridor's walls force them, which has the least frame-to-frame change of any path
/// in the corridor. Axes with a margin of kFreeMargin or more keep the plain smoothing.
std::vector<PathPoint> smoothPathWithin(const std::vector<PathPoint>& path, const PathSmoothing& s,
                                        const PathPoint& margin);

/// Smooths a path that arrives one frame at a time: the smoothed value of a frame is ready once
/// the window's future has arrived (or the path has ended). Holds only the values its windows
/// read: at most 2 * radius + 1 points, whatever the path's length.
class StreamingSmoother {
public:
    explicit StreamingSmoother(const PathSmoothing& s);
    /// Adds the next frame's path point.
    void push(const PathPoint& p);
    /// Marks the end of the path: every remaining frame becomes ready.
    void finish();
    /// The smoothed point of the next frame, when it is ready; false otherwise.
    bool next(PathPoint& smoothed);
    /// Path points held now, and the most held at once.
    size_t held() const { return points_.size(); }
    size_t mostHeld() const { return mostHeld_; }

private:
    PathSmoothing s_;
    int radius_{0};  // the largest window radius of the three axes
    std::deque<PathPoint> points_;
    long long first_{0};    // frame index of points_.front()
    long long nextOut_{0};  // frame whose smoothed point comes next
    long long count_{0};    // frames pushed
    bool finished_{false};
    PathPoint origin_;  // first frame's point, held by locked axes
    std::vector<double> weights_[3];
    size_t mostHeld_{0};
};

/// The library's own zero-latency path for the same measurements: its exponential filter with
/// coefficients cx, cy, ca (0 adapts to the recent shake as the library does). Returns the
/// smoothed path that the library's compensation (smoothed - path) follows.
std::vector<PathPoint> zeroLatencyPath(const std::vector<PathPoint>& path, double cx, double cy,
                                       double ca);

/// The library's camera path recovered from the compensations (dX, dY, dA of getOffsets, less
/// any constant offset) of a stabiliser running with coefficients cx, cy, ca: the exponential
/// filter run backwards.
std::vector<PathPoint> pathFromLiveOffsets(const std::vector<PathPoint>& offsets, double cx,
                                           double cy, double ca);

/// The path point read from a stabiliser locked at coefficient 1 with no constant offsets:
/// its compensation is minus the path. The angle, which the library reports within (-pi, pi],
/// is unwrapped against the previous frame's.
PathPoint pathFromLockedOffsets(float dX, float dY, float dA, const PathPoint* previous);

}  // namespace tools
}  // namespace qv
