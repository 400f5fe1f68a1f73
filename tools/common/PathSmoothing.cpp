#include "PathSmoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv {
namespace tools {

namespace {

const double kPi = 3.141592653589793;

double axisValue(const PathPoint& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.a;
}

double& axisValue(PathPoint& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.a;
}

// Gaussian-weighted local linear fit of one axis at frame `at`, over the frames [lo, hi] that
// `value(j)` returns. Values are taken relative to the frame's own, so that a long pan far
// from the origin keeps its precision.
template <typename Value>
double fitAt(Value value, long long lo, long long hi, long long at, const std::vector<double>& w) {
    const double centre = value(at);
    double s0 = 0.0;
    double s1 = 0.0;
    double s2 = 0.0;
    double t0 = 0.0;
    double t1 = 0.0;
    for (long long j = lo; j <= hi; ++j) {
        const double d = static_cast<double>(j - at);
        const double g = w[static_cast<size_t>(std::llabs(j - at))];
        const double v = value(j) - centre;
        s0 += g;
        s1 += g * d;
        s2 += g * d * d;
        t0 += g * v;
        t1 += g * d * v;
    }
    const double det = s0 * s2 - s1 * s1;
    // A window of one frame, or one so short that the slope is undetermined, gives the mean.
    if (det <= 1e-9 * s0 * s2 || s2 == 0.0) {
        return centre + t0 / s0;
    }
    return centre + (s2 * t0 - s1 * t1) / det;
}

// Gaussian weights by distance from the frame, 0 to radius.
std::vector<double> gaussianWeights(double sigma, int radius) {
    std::vector<double> w(static_cast<size_t>(radius) + 1);
    for (int d = 0; d <= radius; ++d) {
        w[static_cast<size_t>(d)] = std::exp(-0.5 * d * d / (sigma * sigma));
    }
    return w;
}

}  // namespace

double sigmaForCoefficient(double c) {
    if (!(c > 0.0)) {
        c = 0.96;
    }
    if (c >= 1.0) {
        return std::numeric_limits<double>::infinity();
    }
    return c / (1.0 - c);
}

int windowRadius(const PathSmoothing& s, int axis) {
    const double sigma = s.sigma[axis];
    if (!std::isfinite(sigma)) {
        return 0;  // a locked axis reads nothing but the first frame
    }
    const int wide = static_cast<int>(std::ceil(3.0 * std::max(sigma, 0.0)));
    return s.lookahead == kLookaheadAll ? wide : std::min(wide, std::max(0, s.lookahead));
}

std::vector<PathPoint> smoothPath(const std::vector<PathPoint>& path, const PathSmoothing& s) {
    std::vector<PathPoint> out(path.size());
    const long long n = static_cast<long long>(path.size());
    for (int axis = 0; axis < 3; ++axis) {
        const int r = windowRadius(s, axis);
        const std::vector<double> w = std::isfinite(s.sigma[axis]) && s.sigma[axis] > 0.0
                                          ? gaussianWeights(s.sigma[axis], r)
                                          : std::vector<double>();
        const auto value = [&](long long j) {
            return axisValue(path[static_cast<size_t>(j)], axis);
        };
        for (long long i = 0; i < n; ++i) {
            double v = 0.0;
            if (!std::isfinite(s.sigma[axis])) {
                v = value(0);
            } else if (s.sigma[axis] <= 0.0 || r == 0) {
                v = value(i);
            } else {
                v = fitAt(value, std::max(0LL, i - r), std::min(n - 1, i + r), i, w);
            }
            axisValue(out[static_cast<size_t>(i)], axis) = v;
        }
    }
    return out;
}

StreamingSmoother::StreamingSmoother(const PathSmoothing& s) : s_(s) {
    for (int axis = 0; axis < 3; ++axis) {
        radius_ = std::max(radius_, windowRadius(s, axis));
        if (std::isfinite(s.sigma[axis]) && s.sigma[axis] > 0.0) {
            weights_[axis] = gaussianWeights(s.sigma[axis], windowRadius(s, axis));
        }
    }
}

void StreamingSmoother::push(const PathPoint& p) {
    if (count_ == 0) {
        origin_ = p;
    }
    points_.push_back(p);
    ++count_;
    mostHeld_ = std::max(mostHeld_, points_.size());
}

void StreamingSmoother::finish() {
    finished_ = true;
}

bool StreamingSmoother::next(PathPoint& smoothed) {
    if (nextOut_ >= count_ || (!finished_ && count_ - 1 < nextOut_ + radius_)) {
        return false;
    }
    const long long i = nextOut_;
    // The window of frame i on the path known so far: the same frames the whole-path smoothing
    // reads, since no window reaches beyond i + radius.
    const long long last = count_ - 1;
    for (int axis = 0; axis < 3; ++axis) {
        const double sigma = s_.sigma[axis];
        const int r = windowRadius(s_, axis);
        const auto value = [&](long long j) {
            return axisValue(points_[static_cast<size_t>(j - first_)], axis);
        };
        double v = 0.0;
        if (!std::isfinite(sigma)) {
            v = axisValue(origin_, axis);
        } else if (sigma <= 0.0 || r == 0) {
            v = value(i);
        } else {
            v = fitAt(value, std::max(first_, i - r), std::min(last, i + r), i, weights_[axis]);
        }
        axisValue(smoothed, axis) = v;
    }
    ++nextOut_;
    // Points older than every later window are dropped.
    while (!points_.empty() && first_ < nextOut_ - radius_) {
        points_.pop_front();
        ++first_;
    }
    return true;
}

namespace {

// The shortest path through the tube [lo[i], hi[i]] from (0, first) to (n - 1, last): straight
// segments that turn only at the tube's walls. Of every path through the tube with these ends
// it has the least sum of squared frame-to-frame changes. Each segment starts at an apex and
// runs while one slope still passes every wall; when the walls close, the segment ends at the
// wall point that set the violated bound.
std::vector<double> tautString(const std::vector<double>& lo, const std::vector<double>& hi,
                               double first, double last) {
    const size_t n = lo.size();
    std::vector<double> out(n, first);
    if (n < 2) {
        return out;
    }
    const auto low = [&](size_t j) { return j == n - 1 ? last : lo[j]; };
    const auto high = [&](size_t j) { return j == n - 1 ? last : hi[j]; };
    const auto line = [&](size_t from, double v, size_t to, double end) {
        const double slope = (end - v) / static_cast<double>(to - from);
        for (size_t k = from + 1; k < to; ++k) {
            out[k] = v + slope * static_cast<double>(k - from);
        }
        out[to] = end;
    };
    size_t apex = 0;
    double va = first;
    while (apex < n - 1) {
        double smin = -std::numeric_limits<double>::infinity();
        double smax = std::numeric_limits<double>::infinity();
        size_t jmin = apex + 1;
        size_t jmax = apex + 1;
        bool turned = false;
        for (size_t j = apex + 1; j < n && !turned; ++j) {
            const double d = static_cast<double>(j - apex);
            const double up = (high(j) - va) / d;
            const double down = (low(j) - va) / d;
            if (down > smax) {
                line(apex, va, jmax, high(jmax));
                va = high(jmax);
                apex = jmax;
                turned = true;
            } else if (up < smin) {
                line(apex, va, jmin, low(jmin));
                va = low(jmin);
                apex = jmin;
                turned = true;
            } else {
                if (up <= smax) {
                    smax = up;
                    jmax = j;
                }
                if (down >= smin) {
                    smin = down;
                    jmin = j;
                }
            }
        }
        if (!turned) {
            line(apex, va, n - 1, last);
            apex = n - 1;
        }
    }
    return out;
}

}  // namespace

std::vector<PathPoint> smoothPathWithin(const std::vector<PathPoint>& path, const PathSmoothing& s,
                                        const PathPoint& margin) {
    std::vector<PathPoint> out = smoothPath(path, s);
    const size_t n = path.size();
    if (n < 2) {
        return out;
    }
    for (int axis = 0; axis < 3; ++axis) {
        const double m = axisValue(margin, axis);
        if (!(m < kFreeMargin) || !std::isfinite(s.sigma[axis])) {
            continue;  // a free axis keeps its smoothing; a locked one holds its view
        }
        std::vector<double> lo(n);
        std::vector<double> hi(n);
        for (size_t i = 0; i < n; ++i) {
            lo[i] = axisValue(path[i], axis) - m;
            hi[i] = axisValue(path[i], axis) + m;
        }
        // The ends stay where the smoothing puts them, within the corridor.
        const double first = std::min(hi[0], std::max(lo[0], axisValue(out[0], axis)));
        const double last = std::min(hi[n - 1], std::max(lo[n - 1], axisValue(out[n - 1], axis)));
        const std::vector<double> taut = tautString(lo, hi, first, last);
        for (size_t i = 0; i < n; ++i) {
            axisValue(out[i], axis) = std::min(hi[i], std::max(lo[i], taut[i]));
        }
    }
    return out;
}

namespace {

// The library's coefficient that grows with the jitter of the last 64 measurements: 0.8 for
// none, up to 0.98 at a standard deviation of `cap` or more.
double adaptiveCoefficient(const double* ring, double cap) {
    double mean = 0.0;
    for (int i = 0; i < 64; ++i) {
        mean += ring[i];
    }
    mean *= 0.015625;
    double variance = 0.0;
    for (int i = 0; i < 64; ++i) {
        variance += (ring[i] - mean) * (ring[i] - mean);
    }
    variance *= 0.015625;
    const double v = std::min(cap, std::max(0.0, std::sqrt(variance)));
    return v * 0.17999999999999994 / cap + 0.8;
}

}  // namespace

std::vector<PathPoint> zeroLatencyPath(const std::vector<PathPoint>& path, double cx, double cy,
                                       double ca) {
    std::vector<PathPoint> out(path.size());
    const double coeff[3] = {cx, cy, ca};
    const double cap[3] = {30.0, 30.0, 0.1};
    for (int axis = 0; axis < 3; ++axis) {
        double ring[64] = {};
        int pos = 0;
        double previous = 0.0;  // the library's path starts at zero before the first frame
        double smooth = 0.0;
        for (size_t i = 0; i < path.size(); ++i) {
            const double sum = axisValue(path[i], axis);
            ring[pos] = sum - previous;
            pos = (pos + 1) & 63;
            previous = sum;
            const double c =
                coeff[axis] == 0.0 ? adaptiveCoefficient(ring, cap[axis]) : coeff[axis];
            // The compensation of frame i is the smoothed value before this frame's update.
            axisValue(out[i], axis) = smooth;
            smooth = (1.0 - c) * sum + c * smooth;
        }
    }
    return out;
}

std::vector<PathPoint> pathFromLiveOffsets(const std::vector<PathPoint>& offsets, double cx,
                                           double cy, double ca) {
    std::vector<PathPoint> out(offsets.size());
    const double coeff[3] = {cx, cy, ca};
    const double cap[3] = {30.0, 30.0, 0.1};
    for (int axis = 0; axis < 3; ++axis) {
        double ring[64] = {};
        int pos = 0;
        double previous = 0.0;  // the library's path, as it holds it
        double smooth = 0.0;
        double moved = 0.0;  // what the library took off both values to keep them small
        for (size_t i = 0; i < offsets.size(); ++i) {
            double offset = axisValue(offsets[i], axis);
            if (axis == 2 && i > 0) {
                // The angle comes back within (-pi, pi]: the turn nearest the expected one.
                const double expected = smooth - previous;
                offset -= std::round((offset - expected) / (2.0 * kPi)) * 2.0 * kPi;
            }
            double sum = smooth - offset;
            ring[pos] = sum - previous;
            pos = (pos + 1) & 63;
            const double c =
                coeff[axis] == 0.0 ? adaptiveCoefficient(ring, cap[axis]) : coeff[axis];
            axisValue(out[i], axis) = sum + moved;
            smooth = (1.0 - c) * sum + c * smooth;
            if (std::fabs(smooth) > 10000.0) {
                const double step = smooth < 0.0 ? -10000.0 : 10000.0;
                smooth -= step;
                sum -= step;
                moved += step;
            }
            previous = sum;
        }
    }
    return out;
}

PathPoint pathFromLockedOffsets(float dX, float dY, float dA, const PathPoint* previous) {
    PathPoint p{-static_cast<double>(dX), -static_cast<double>(dY), -static_cast<double>(dA)};
    if (previous != nullptr) {
        const double turns = std::round((p.a - previous->a) / (2.0 * kPi));
        p.a -= turns * 2.0 * kPi;
    }
    return p;
}

}  // namespace tools
}  // namespace qv
