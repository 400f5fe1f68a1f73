// Look-ahead smoothing of the camera path: the live filter at latency 0, the least-change
// pan-passing window above it, the symmetric window for a whole clip.
#include "LookaheadPath.h"

#include <algorithm>
#include <cmath>

#include "LiveSmoothing.h"

namespace qv {
namespace quell {

namespace {

// Frames the whole-clip window reaches to each side per frame of the exponential filter's mean
// delay c / (1 - c). Chosen by measurement (scripts/tune_lookahead.sh): at 4 the whole-clip
// smoothing leaves less shake than the file tool's Gaussian of that deviation on every kind of
// clip, while its compensations need no more zoom (the parabola of a symmetric window reaches
// about sqrt(5) deviations, but cuts its sidelobes only at about twice that).
const double kRadiusPerDeviation = 4.0;

// The reach, in frames to each side, of a window whose weights lean as much toward holding the
// view as toward passing a pan: shorter windows (the first frames of a stream with a short
// latency) take part of a pan for shake, and so do not turn a pan's first frames into jitter
// by extrapolating it from a few noisy frames; longer ones pass it all but a hair. Half a second
// at 30 frames per second, chosen by measurement with a latency of 5 and 15 frames.
const double kSteadyPanReach = 16.0;

// The second moment of the least-change weights of a window reaching kSteadyPanReach frames to
// each side, sum over d of ((r + 1)^2 - d^2) d^2, about 4/15 r^5: the weight of the pan prior.
const double kPanPrior = 4.0 / 15.0 * kSteadyPanReach * kSteadyPanReach * kSteadyPanReach *
                         kSteadyPanReach * kSteadyPanReach;

double& axisValue(PathPoint& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.a;
}

double axisValue(const PathPoint& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.a;
}

double effectiveCoefficient(float coefficient) {
    const double c = static_cast<double>(coefficient);
    return c > 0.0 ? c : static_cast<double>(kLookaheadAdaptiveStandIn);
}

// A coefficient the parameters could hold: NaN and values below 0 (which the parameter ranges
// refuse) take kLookaheadAdaptiveStandIn, values above 1 lock the axis; 0..1 stay as they are.
float validCoefficient(float coefficient) {
    if (!(coefficient >= 0.0f)) {
        return kLookaheadAdaptiveStandIn;
    }
    return coefficient > 1.0f ? 1.0f : coefficient;
}

// The smoothed value of one axis at frame j from the camera path over the window of `after`
// frames after it and `before` frames before it, which `path(k)` returns by frame index.
// Weights w(d) = (d + after + 1)(before + 1 - d)(alpha + beta d) at distance d into the past
// (negative d: the future): a cubic that is 0 one frame beyond each end. They sum to 1, and
// they minimise the sum of squared frame-to-frame changes plus the squared first moment (the
// lag of a pan) over 6 / kPanPrior: with s_k the sums of base * d^k, alpha s0 + beta s1 = 1 and
// alpha s1 + beta (s2 + kPanPrior) = 0. Values are taken relative to the frame's own, so that a
// long pan far from the origin keeps its precision.
template <typename Path>
double smoothAxis(const Path& path, long long j, int axis, int after, int before) {
    const double centre = axisValue(path(j), axis);
    if (after + before == 0) {
        return centre;
    }
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    for (int d = -after; d <= before; ++d) {
        const double base =
            static_cast<double>(d + after + 1) * static_cast<double>(before + 1 - d);
        s0 += base;
        s1 += base * d;
        s2 += base * d * d;
    }
    s2 += kPanPrior;
    // Positive: s0 s2 >= s1^2 by Cauchy-Schwarz, and kPanPrior > 0.
    const double det = s0 * s2 - s1 * s1;
    const double alpha = s2 / det;
    const double beta = -s1 / det;
    double sum = 0.0;
    for (int d = -after; d <= before; ++d) {
        const double base =
            static_cast<double>(d + after + 1) * static_cast<double>(before + 1 - d);
        sum += base * (alpha + beta * d) * (axisValue(path(j - d), axis) - centre);
    }
    return centre + sum;
}

SmoothedFrame smoothedFrame(const PathPoint& path, const PathPoint& smoothed) {
    return {path, {smoothed.x - path.x, smoothed.y - path.y, smoothed.a - path.a}};
}

}  // namespace

bool lookaheadLocked(float coefficient) {
    return validCoefficient(coefficient) >= 1.0f;
}

int lookaheadRadius(float coefficient) {
    if (lookaheadLocked(coefficient)) {
        return 0;
    }
    const double c = effectiveCoefficient(coefficient);
    const double radius = std::ceil(kRadiusPerDeviation * c / (1.0 - c));
    return static_cast<int>(std::min(radius, static_cast<double>(kLookaheadLongestRadius)));
}

int lookaheadPast(int future, int radius) {
    if (future >= radius) {
        return radius;
    }
    const double shortfall = static_cast<double>(radius - std::max(0, future));
    return radius + static_cast<int>(std::lround(kLookaheadPastStretch * shortfall));
}

LookaheadSmoother::LookaheadSmoother(int latency, const PathCoefficients& coefficients)
    : latency_(std::max(0, latency)),
      coefficients_{validCoefficient(coefficients.x), validCoefficient(coefficients.y),
                    validCoefficient(coefficients.a)} {
    int longestPast = 0;
    for (int axis = 0; axis < 3; ++axis) {
        locked_[axis] = lookaheadLocked(coefficients_[axis]);
        const int radius = lookaheadRadius(coefficients_[axis]);
        future_[axis] = std::min(latency_, radius);
        past_[axis] = lookaheadPast(future_[axis], radius);
        longestPast = std::max(longestPast, past_[axis]);
    }
    if (latency_ > 0) {
        path_.resize(static_cast<size_t>(latency_) + static_cast<size_t>(longestPast) + 1);
    }
}

void LookaheadSmoother::reset() {
    pushed_ = 0;
    given_ = 0;
    mostPending_ = 0;
    sum_ = PathPoint();
    smooth_ = PathPoint();
    for (auto& ring : rings_) {
        std::fill(std::begin(ring), std::end(ring), 0.0);
    }
    ringPos_ = 0;
}

bool LookaheadSmoother::push(const PathPoint& motion, SmoothedFrame& out) {
    if (latency_ == 0) {
        // The live cycle's own steps: the ring, the three coefficients, then the paths.
        rings_[0][ringPos_] = motion.x;
        rings_[1][ringPos_] = motion.y;
        rings_[2][ringPos_] = motion.a;
        ringPos_ = (ringPos_ + 1) & (kLiveRingLength - 1);
        const double caps[3] = {kLiveJitterCapXY, kLiveJitterCapXY, kLiveJitterCapA};
        double c[3];
        for (int axis = 0; axis < 3; ++axis) {
            c[axis] = liveFilterCoefficient(coefficients_[axis], rings_[axis], caps[axis]);
        }
        for (int axis = 0; axis < 3; ++axis) {
            advanceLivePath(axisValue(motion, axis), c[axis], axisValue(sum_, axis),
                            axisValue(smooth_, axis), axisValue(out.compensation, axis));
        }
        out.path = sum_;
        ++pushed_;
        ++given_;
        mostPending_ = std::max<size_t>(mostPending_, 1);
        return true;
    }
    sum_ = {sum_.x + motion.x, sum_.y + motion.y, sum_.a + motion.a};
    path_[static_cast<size_t>(pushed_ % static_cast<long long>(path_.size()))] = sum_;
    ++pushed_;
    mostPending_ = std::max(mostPending_, pending());
    if (pushed_ - given_ <= latency_) {
        return false;
    }
    out = smoothFrame(given_++);
    return true;
}

bool LookaheadSmoother::flush(SmoothedFrame& out) {
    if (given_ >= pushed_) {
        return false;
    }
    out = smoothFrame(given_++);
    return true;
}

SmoothedFrame LookaheadSmoother::smoothFrame(long long j) const {
    const long long size = static_cast<long long>(path_.size());
    const auto path = [&](long long k) -> const PathPoint& {
        return path_[static_cast<size_t>(k % size)];
    };
    PathPoint smoothed;
    for (int axis = 0; axis < 3; ++axis) {
        if (locked_[axis]) {
            continue;  // a locked axis holds the view before the first frame
        }
        const int after = static_cast<int>(std::min<long long>(future_[axis], pushed_ - 1 - j));
        const int before = static_cast<int>(std::min<long long>(past_[axis], j));
        axisValue(smoothed, axis) = smoothAxis(path, j, axis, after, before);
    }
    return smoothedFrame(path(j), smoothed);
}

std::vector<SmoothedFrame> smoothWholeClip(const std::vector<PathPoint>& motions,
                                           const PathCoefficients& coefficients) {
    const float c[3] = {coefficients.x, coefficients.y, coefficients.a};
    const long long n = static_cast<long long>(motions.size());
    std::vector<PathPoint> camera(motions.size());
    PathPoint sum;
    for (size_t i = 0; i < motions.size(); ++i) {
        sum = {sum.x + motions[i].x, sum.y + motions[i].y, sum.a + motions[i].a};
        camera[i] = sum;
    }
    const auto path = [&](long long k) -> const PathPoint& {
        return camera[static_cast<size_t>(k)];
    };
    std::vector<SmoothedFrame> out(motions.size());
    for (long long j = 0; j < n; ++j) {
        PathPoint smoothed;
        for (int axis = 0; axis < 3; ++axis) {
            if (lookaheadLocked(c[axis])) {
                continue;  // a locked axis holds the view before the first frame
            }
            const int radius = lookaheadRadius(c[axis]);
            const int after = static_cast<int>(std::min<long long>(radius, n - 1 - j));
            const int before = static_cast<int>(std::min<long long>(radius, j));
            axisValue(smoothed, axis) = smoothAxis(path, j, axis, after, before);
        }
        out[static_cast<size_t>(j)] = smoothedFrame(camera[static_cast<size_t>(j)], smoothed);
    }
    return out;
}

std::vector<PathPoint> motionsOfPath(const std::vector<PathPoint>& path) {
    std::vector<PathPoint> out(path.size());
    PathPoint before;
    for (size_t i = 0; i < path.size(); ++i) {
        out[i] = {path[i].x - before.x, path[i].y - before.y, path[i].a - before.a};
        before = path[i];
    }
    return out;
}

}  // namespace quell
}  // namespace qv
