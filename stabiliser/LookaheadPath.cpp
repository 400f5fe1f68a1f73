// Look-ahead smoothing of the camera path: the live filter at latency 0, the fixed-lag
// constant-velocity smoother above it, the fixed-interval one for a whole clip.
#include "LookaheadPath.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>

#include "LiveSmoothing.h"

namespace qv {
namespace quell {

namespace {

// The (sqrt(2) - 1) / ln(2)^2 that makes the smoother's half-power frequency that of a
// Gaussian of standard deviation sigma: the Gaussian's power response exp(-w^2 sigma^2) is
// 1/2 at w = sqrt(ln 2) / sigma, the smoother's 1 / (1 + lambda w^4)^2 at
// w = ((sqrt(2) - 1) / lambda)^(1/4).
const double kHalfPowerMatch = (std::sqrt(2.0) - 1.0) / (std::log(2.0) * std::log(2.0));

// Variance of the shake the measurements are taken to carry. Only lambda = shake variance over
// the velocity's variance per frame matters to the estimate, so the shake is the unit.
const double kShakeVariance = 1.0;

// Variance of the first frame's velocity before any motion is seen: so large that the first
// frames fix the velocity alone (a pan is taken up from its start), small enough that the
// covariance updates of the first frames keep their precision.
const double kFirstVelocityVariance = 1e8;

double& axisValue(PathPoint& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.a;
}

double axisValue(const PathPoint& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.a;
}

using AxisState = LookaheadSmoother::AxisState;
using HeldFrame = LookaheadSmoother::HeldFrame;

// The velocity's variance per frame for a roughness weight; 0 for a locked axis.
double velocityVariance(double lambda) {
    return std::isfinite(lambda) ? kShakeVariance / lambda : 0.0;
}

// The filter's estimate of the first frame: its measurement, at rest, velocity unknown.
AxisState firstEstimate(double position) {
    AxisState s;
    s.position = position;
    s.p00 = kShakeVariance;
    s.p11 = kFirstVelocityVariance;
    return s;
}

// One frame of the constant-velocity filter: the previous estimate carried a frame forward
// (position + velocity; the velocity's uncertainty grows by q), then corrected by the
// measured position.
AxisState filterStep(const AxisState& e, double measured, double q) {
    const double pp00 = e.p00 + 2.0 * e.p01 + e.p11;
    const double pp01 = e.p01 + e.p11;
    const double pp11 = e.p11 + q;
    const double predicted = e.position + e.velocity;
    const double s = pp00 + kShakeVariance;
    const double innovation = measured - predicted;
    AxisState out;
    out.position = predicted + pp00 / s * innovation;
    out.velocity = e.velocity + pp01 / s * innovation;
    out.p00 = pp00 * kShakeVariance / s;
    out.p01 = pp01 * kShakeVariance / s;
    out.p11 = pp11 - pp01 * pp01 / s;
    return out;
}

// One step of the backward (Rauch-Tung-Striebel) pass: the smoothed position and velocity of
// a frame from its filtered estimate and the smoothed estimate of the frame after it.
void smoothStep(const AxisState& e, double q, double& position, double& velocity) {
    const double a = e.p00;
    const double b = e.p01;
    const double c = e.p11;
    // Covariance of the prediction for the next frame, and its determinant.
    const double pp00 = a + 2.0 * b + c;
    const double pp01 = b + c;
    const double pp11 = c + q;
    const double det = pp00 * pp11 - pp01 * pp01;
    const double dp = position - (e.position + e.velocity);
    const double dv = velocity - e.velocity;
    if (!(det > 0.0) || !std::isfinite(det)) {
        // The prediction is certain: nothing later corrects this frame.
        position = e.position;
        velocity = e.velocity;
        return;
    }
    // Gain C = P F^T (F P F^T + Q)^-1 with F = [[1, 1], [0, 1]].
    const double m00 = a + b;
    const double m01 = b;
    const double m10 = b + c;
    const double m11 = c;
    const double i00 = pp11 / det;
    const double i01 = -pp01 / det;
    const double i11 = pp00 / det;
    const double c00 = m00 * i00 + m01 * i01;
    const double c01 = m00 * i01 + m01 * i11;
    const double c10 = m10 * i00 + m11 * i01;
    const double c11 = m10 * i01 + m11 * i11;
    position = e.position + c00 * dp + c01 * dv;
    velocity = e.velocity + c10 * dp + c11 * dv;
}

// The smoothed path of frame `target`, by the backward pass from frame `newest` (whose
// filtered estimate is its smoothed one), over frames that `frame(k)` returns.
template <typename Frames>
PathPoint smoothedAt(const Frames& frame, long long newest, long long target, const double* q,
                     const double* lambda) {
    PathPoint out;
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(lambda[axis])) {
            axisValue(out, axis) = 0.0;  // a locked axis holds the view before the first frame
            continue;
        }
        double position = frame(newest).axis[axis].position;
        double velocity = frame(newest).axis[axis].velocity;
        for (long long k = newest - 1; k >= target; --k) {
            smoothStep(frame(k).axis[axis], q[axis], position, velocity);
        }
        axisValue(out, axis) = position;
    }
    return out;
}

SmoothedFrame smoothedFrame(const PathPoint& path, const PathPoint& smoothed) {
    return {path, {smoothed.x - path.x, smoothed.y - path.y, smoothed.a - path.a}};
}

// The filtered estimates of a frame with camera path p after the estimates `previous` (null
// for the first frame).
HeldFrame filterFrame(const PathPoint& p, const HeldFrame* previous, const double* q) {
    HeldFrame h;
    h.path = p;
    for (int axis = 0; axis < 3; ++axis) {
        const double v = axisValue(p, axis);
        h.axis[axis] = previous == nullptr ? firstEstimate(v)
                                           : filterStep(previous->axis[axis], v, q[axis]);
    }
    return h;
}

}  // namespace

double lookaheadRoughnessWeight(float coefficient) {
    double c = static_cast<double>(coefficient);
    if (c >= 1.0) {
        return std::numeric_limits<double>::infinity();
    }
    if (!(c > 0.0)) {
        c = static_cast<double>(kLookaheadAdaptiveStandIn);
    }
    const double sigma = c / (1.0 - c);
    static const double scale = std::getenv("JQ_LAMBDA_SCALE") ? std::atof(std::getenv("JQ_LAMBDA_SCALE")) : 1.0;
    return scale * kHalfPowerMatch * sigma * sigma * sigma * sigma;
}

LookaheadSmoother::LookaheadSmoother(int latency, const PathCoefficients& coefficients)
    : latency_(std::max(0, latency)),
      lambda_{lookaheadRoughnessWeight(coefficients.x), lookaheadRoughnessWeight(coefficients.y),
              lookaheadRoughnessWeight(coefficients.a)},
      coefficients_{coefficients.x, coefficients.y, coefficients.a},
      ring_(latency_ > 0 ? static_cast<size_t>(latency_) + 1 : 0) {}

void LookaheadSmoother::reset() {
    head_ = 0;
    count_ = 0;
    mostHeld_ = 0;
    frames_ = 0;
    sum_ = PathPoint();
    smooth_ = PathPoint();
    for (auto& ring : rings_) {
        std::fill(std::begin(ring), std::end(ring), 0.0);
    }
    ringPos_ = 0;
}

bool LookaheadSmoother::push(const PathPoint& motion, SmoothedFrame& out) {
    ++frames_;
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
        return true;
    }
    const double q[3] = {velocityVariance(lambda_[0]), velocityVariance(lambda_[1]),
                         velocityVariance(lambda_[2])};
    sum_ = {sum_.x + motion.x, sum_.y + motion.y, sum_.a + motion.a};
    const size_t size = ring_.size();
    const HeldFrame* previous = count_ > 0 ? &ring_[(head_ + count_ - 1) % size] : nullptr;
    ring_[(head_ + count_) % size] = filterFrame(sum_, previous, q);
    ++count_;
    mostHeld_ = std::max(mostHeld_, count_);
    if (count_ < size) {
        return false;
    }
    out = smoothOldest(count_ - 1);
    head_ = (head_ + 1) % size;
    --count_;
    return true;
}

bool LookaheadSmoother::flush(SmoothedFrame& out) {
    if (latency_ == 0 || count_ == 0) {
        return false;
    }
    out = smoothOldest(count_ - 1);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return true;
}

SmoothedFrame LookaheadSmoother::smoothOldest(size_t newest) const {
    const double q[3] = {velocityVariance(lambda_[0]), velocityVariance(lambda_[1]),
                         velocityVariance(lambda_[2])};
    const auto frame = [&](long long k) -> const HeldFrame& {
        return ring_[(head_ + static_cast<size_t>(k)) % ring_.size()];
    };
    const PathPoint smoothed = smoothedAt(frame, static_cast<long long>(newest), 0, q, lambda_);
    return smoothedFrame(frame(0).path, smoothed);
}

std::vector<SmoothedFrame> smoothWholeClip(const std::vector<PathPoint>& motions,
                                           const PathCoefficients& coefficients) {
    const double lambda[3] = {lookaheadRoughnessWeight(coefficients.x),
                              lookaheadRoughnessWeight(coefficients.y),
                              lookaheadRoughnessWeight(coefficients.a)};
    const double q[3] = {velocityVariance(lambda[0]), velocityVariance(lambda[1]),
                         velocityVariance(lambda[2])};
    const size_t n = motions.size();
    std::vector<HeldFrame> filtered(n);
    PathPoint sum;
    for (size_t i = 0; i < n; ++i) {
        sum = {sum.x + motions[i].x, sum.y + motions[i].y, sum.a + motions[i].a};
        filtered[i] = filterFrame(sum, i > 0 ? &filtered[i - 1] : nullptr, q);
    }
    std::vector<SmoothedFrame> out(n);
    if (n == 0) {
        return out;
    }
    // One backward pass: each frame's smoothed estimate from the next one's, the arithmetic
    // that the streaming smoother repeats from its newest frame.
    double position[3];
    double velocity[3];
    for (int axis = 0; axis < 3; ++axis) {
        position[axis] = filtered[n - 1].axis[axis].position;
        velocity[axis] = filtered[n - 1].axis[axis].velocity;
    }
    for (size_t k = n; k-- > 0;) {
        PathPoint smoothed;
        for (int axis = 0; axis < 3; ++axis) {
            if (!std::isfinite(lambda[axis])) {
                continue;  // a locked axis holds the view before the first frame
            }
            if (k + 1 < n) {
                smoothStep(filtered[k].axis[axis], q[axis], position[axis], velocity[axis]);
            }
            axisValue(smoothed, axis) = position[axis];
        }
        out[k] = smoothedFrame(filtered[k].path, smoothed);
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
