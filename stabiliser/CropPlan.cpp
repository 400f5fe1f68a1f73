// The crop of a look-ahead: how the library moves each format, the zoom that hides what a
// motion uncovers, and the plans of a whole clip and of a stream.
#include "CropPlan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "FrameFormat.h"
#include "Jitterquell.h"
#include "PixelFormat.h"
#include "StabiliserInternal.h"

namespace qv {
namespace quell {

namespace {

// Bilinear sampling reads the pixel at and after a sample position: a position must stay this
// far inside the first and the last pixel so that a warp's fixed-point positions (1/32 pixel)
// never reach past the picture.
const double kReach = 1.0 / 16.0;

// Rounding allowed when a corner lies exactly on the reach (leastZoom puts it there).
const double kCoverTolerance = 1e-9;

// Frames on each side of the frames that need more than the largest zoom over which the path
// is pulled in: a second at 30 frames per second, so that the pulled path eases into the
// corridor rather than turning at its first wall.
const long long kPullReach = 30;

// How finely the last resort scales a compensation that still needs too much zoom.
const int kScaleSteps = 40;

// The shares of the room that a pull tries giving to the angle, where the picture turns.
const double kAngleShares[] = {0.125, 0.25, 0.375, 0.5, 0.625, 0.75};

double middle(uint32_t size) {
    return (static_cast<double>(size) - 1.0) * 0.5;
}

double& axisValue(PathPoint& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.a;
}

double axisValue(const PathPoint& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.a;
}

bool isRaw(Fourcc fourcc) {
    const FormatFamily f = formatFamily(fourcc);
    return f != FormatFamily::Unknown && f != FormatFamily::Compressed;
}

// A whole-pixel shift as the row copies make it: truncated toward zero to 32 bits, then moved
// away from zero to the alignment; NaN when the library refuses it (not representable, or half
// the picture or more).
double wholePixels(double v, int align, uint32_t size) {
    const int32_t t = truncateToInt32(v);
    if (t == std::numeric_limits<int32_t>::min()) {
        return std::nan("");
    }
    int64_t s = t;
    const int64_t rest = s % align;
    if (rest != 0) {
        s += s > 0 ? align - rest : -(align + rest);
    }
    return std::llabs(s) < static_cast<int64_t>(size / 2) ? static_cast<double>(s) : std::nan("");
}

// The room each axis has for a shift under `zoom`, less what the row copies may add.
void shiftRoom(double zoom, const MotionRule& rule, uint32_t width, uint32_t height, double& x,
               double& y) {
    const FormatInfo* info = formatInfo(rule.fourcc);
    const bool warp = movesWithSubpixels(rule);
    const double slackX = warp || info == nullptr ? 0.0 : info->shiftAlignX - 1.0;
    const double slackY = warp || info == nullptr ? 0.0 : info->shiftAlignY - 1.0;
    x = middle(width) * (1.0 - 1.0 / zoom) - kReach - slackX;
    y = middle(height) * (1.0 - 1.0 / zoom) - kReach - slackY;
}

// The shortest path through the tube [lo[i], hi[i]] from (0, first) to (n - 1, last): straight
// segments that turn only at the tube's walls. Of all the paths through the tube with these
// ends it has the least sum of any convex function of the frame-to-frame changes (the squared
// change among them). Each segment starts at an apex and runs while one slope still passes
// every wall; when the walls close, it ends at the wall point that set the bound it broke.
void tautString(const double* lo, const double* hi, size_t n, double first, double last,
                double* out) {
    out[0] = first;
    if (n < 2) {
        return;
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
}

// The zoom at which a picture at rest still samples inside its reach: a picture narrower than
// this needs a zoom for any motion at all; infinite for a picture less than 2 pixels across.
double zoomAtRest(uint32_t width, uint32_t height) {
    const double hw = middle(width);
    const double hh = middle(height);
    if (!(hw > kReach) || !(hh > kReach)) {
        return std::numeric_limits<double>::infinity();
    }
    return std::max(hw / (hw - kReach), hh / (hh - kReach));
}

PathPoint withConstant(const PathPoint& c, const PathPoint& constant) {
    return {c.x + constant.x, c.y + constant.y, c.a + constant.a};
}

double frameLeastZoom(const PathPoint& compensation, const CropSettings& s) {
    return leastZoom(
        appliedMotion(withConstant(compensation, s.constant), s.rule, s.width, s.height), s.width,
        s.height);
}

// Pulls the path into the corridor of the largest zoom around the frames that need more:
// each stretch of such frames, widened by kPullReach and then to frames that lie inside the
// corridor, gets the taut string between its ends. Returns the frames changed.
long long pullIntoCorridor(const std::vector<SmoothedFrame>& frames, const CropSettings& s,
                           const std::vector<double>& least, double angleShare,
                           std::vector<PathPoint>& comp) {
    const long long n = static_cast<long long>(frames.size());
    const PathPoint margin = cropMargin(s.largestZoom, s.rule, s.width, s.height, angleShare);
    // The corridor of each axis for the compensation: the margin about minus the constant.
    const auto inside = [&](long long i) {
        for (int axis = 0; axis < 3; ++axis) {
            const double m = axisValue(margin, axis);
            const double v =
                axisValue(comp[static_cast<size_t>(i)], axis) + axisValue(s.constant, axis);
            if (m < kFreeMargin && !(std::fabs(v) <= m)) {
                return false;
            }
        }
        return true;
    };
    std::vector<double> lo;
    std::vector<double> hi;
    std::vector<double> taut;
    long long changed = 0;
    long long i = 0;
    while (i < n) {
        if (!(least[static_cast<size_t>(i)] > s.largestZoom)) {
            ++i;
            continue;
        }
        // The stretch [begin, end] of frames that need too much, with kPullReach frames of
        // room on each side, widened until both ends lie inside the corridor.
        long long end = i;
        for (long long j = i; j < n && j <= end + kPullReach; ++j) {
            if (least[static_cast<size_t>(j)] > s.largestZoom) {
                end = j;
            }
        }
        long long begin = std::max(0LL, i - kPullReach);
        end = std::min(n - 1, end + kPullReach);
        while (begin > 0 && !inside(begin)) {
            --begin;
        }
        while (end < n - 1 && !inside(end)) {
            ++end;
        }
        const size_t count = static_cast<size_t>(end - begin + 1);
        lo.resize(count);
        hi.resize(count);
        taut.resize(count);
        for (int axis = 0; axis < 3; ++axis) {
            const double m = axisValue(margin, axis);
            if (!(m < kFreeMargin)) {
                continue;
            }
            const double c = axisValue(s.constant, axis);
            // The smoothed path s = p + compensation, within [p - m - c, p + m - c].
            for (size_t k = 0; k < count; ++k) {
                const size_t f = static_cast<size_t>(begin) + k;
                const double p = axisValue(frames[f].path, axis);
                lo[k] = p - m - c;
                hi[k] = p + m - c;
            }
            const auto clampedEnd = [&](size_t k) {
                const size_t f = static_cast<size_t>(begin) + k;
                const double smooth = axisValue(frames[f].path, axis) + axisValue(comp[f], axis);
                return std::min(hi[k], std::max(lo[k], smooth));
            };
            tautString(lo.data(), hi.data(), count, clampedEnd(0), clampedEnd(count - 1),
                       taut.data());
            for (size_t k = 0; k < count; ++k) {
                const size_t f = static_cast<size_t>(begin) + k;
                const double v = std::min(hi[k], std::max(lo[k], taut[k]));
                axisValue(comp[f], axis) = v - axisValue(frames[f].path, axis);
            }
        }
        changed += end - begin + 1;
        i = end + 1;
    }
    return changed;
}

// The last resort for a frame that still needs more than the largest zoom (the corridor is a
// small-angle bound): its compensation scaled toward none, which needs no zoom.
void scaleIntoZoom(PathPoint& comp, const CropSettings& s) {
    if (!(frameLeastZoom(comp, s) > s.largestZoom)) {
        return;
    }
    double good = 0.0;
    double bad = 1.0;
    const PathPoint full = withConstant(comp, s.constant);
    for (int k = 0; k < kScaleSteps; ++k) {
        const double mid = 0.5 * (good + bad);
        const PathPoint t{full.x * mid, full.y * mid, full.a * mid};
        const PictureMotion m = appliedMotion(t, s.rule, s.width, s.height);
        if (leastZoom(m, s.width, s.height) > s.largestZoom) {
            bad = mid;
        } else {
            good = mid;
        }
    }
    comp = {full.x * good - s.constant.x, full.y * good - s.constant.y,
            full.a * good - s.constant.a};
}

// Zooms that cover every frame's need and change slowly: the needs widened to plateaus of
// 2 * kPlateau + 1 frames (so a rise and the fall after it are that far apart), the upper
// envelope whose change per frame is at most kAdaptiveZoomRate, and every dip narrower than
// kAdaptiveNoReversalFrames filled. All in logarithms, where the rate is a constant step.
std::vector<double> adaptiveZooms(const std::vector<double>& least, double largest) {
    const long long kPlateau = (kAdaptiveNoReversalFrames + 1) / 2;
    const long long n = static_cast<long long>(least.size());
    // A hair above each need, so that the exponential comes back no lower than it; a frame
    // that needs no zoom needs exactly 1 (a hair above 1 would sample outside the picture).
    std::vector<double> need(least.size());
    for (size_t i = 0; i < least.size(); ++i) {
        need[i] = least[i] > 1.0 ? std::log(least[i]) + 1e-12 : 0.0;
    }
    std::vector<double> z(least.size());
    for (long long i = 0; i < n; ++i) {
        double v = need[static_cast<size_t>(i)];
        for (long long j = std::max(0LL, i - kPlateau); j <= std::min(n - 1, i + kPlateau); ++j) {
            v = std::max(v, need[static_cast<size_t>(j)]);
        }
        z[static_cast<size_t>(i)] = v;
    }
    // The rate as a step of the logarithm, a hair under the bound.
    const double step = std::log1p(kAdaptiveZoomRate) - 1e-12;
    for (long long i = 1; i < n; ++i) {
        z[static_cast<size_t>(i)] =
            std::max(z[static_cast<size_t>(i)], z[static_cast<size_t>(i - 1)] - step);
    }
    for (long long i = n - 2; i >= 0; --i) {
        z[static_cast<size_t>(i)] =
            std::max(z[static_cast<size_t>(i)], z[static_cast<size_t>(i + 1)] - step);
    }
    // Raises each frame to the lower of the highest zooms within kAdaptiveNoReversalFrames on
    // either side: a dip narrower than that becomes level. Raising to values the envelope
    // holds keeps its rate; repeated until nothing changes.
    const long long v = kAdaptiveNoReversalFrames;
    std::vector<double> next(z.size());
    for (bool changed = true; changed;) {
        changed = false;
        for (long long i = 0; i < n; ++i) {
            double left = z[static_cast<size_t>(i)];
            double right = left;
            for (long long j = std::max(0LL, i - v); j <= i; ++j) {
                left = std::max(left, z[static_cast<size_t>(j)]);
            }
            for (long long j = i; j <= std::min(n - 1, i + v); ++j) {
                right = std::max(right, z[static_cast<size_t>(j)]);
            }
            const double raised = std::max(z[static_cast<size_t>(i)], std::min(left, right));
            changed = changed || raised != z[static_cast<size_t>(i)];
            next[static_cast<size_t>(i)] = raised;
        }
        z.swap(next);
    }
    std::vector<double> out(least.size());
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = std::min(largest, std::exp(z[i]));
    }
    return out;
}

}  // namespace

bool movesWithSubpixels(const MotionRule& rule) {
    const FormatInfo* info = formatInfo(rule.fourcc);
    if (info == nullptr || !isRaw(rule.fourcc)) {
        return false;
    }
    const bool turns = rule.constantRotation || (rule.type != TYPE_2D_FFT && rule.type != TYPE_2D);
    return turns && (info->subpixel || rule.planarWarp);
}

PictureMotion appliedMotion(const PathPoint& compensation, const MotionRule& rule, uint32_t width,
                            uint32_t height) {
    const FormatInfo* info = formatInfo(rule.fourcc);
    if (info == nullptr || !isRaw(rule.fourcc)) {
        return {};
    }
    if (movesWithSubpixels(rule)) {
        return {compensation.a, compensation.x, compensation.y};
    }
    const double x = wholePixels(compensation.x, info->shiftAlignX, width);
    const double y = wholePixels(compensation.y, info->shiftAlignY, height);
    if (std::isnan(x) || std::isnan(y)) {
        return {};
    }
    return {0.0, x, y};
}

double leastZoom(const PictureMotion& motion, uint32_t width, uint32_t height) {
    if (motion.angle == 0.0 && motion.tx == 0.0 && motion.ty == 0.0) {
        return 1.0;  // the library copies an unmoved picture
    }
    // An output corner p shows the source point q(u) = q0 + u v, with u = 1 / zoom:
    // q0 = R^T (c - t) is where the middle comes from and v = R^T (p - c). Each bound of the
    // source rectangle limits u from above once q0 is inside it.
    const double cx = middle(width);
    const double cy = middle(height);
    const double co = std::cos(motion.angle);
    const double si = std::sin(motion.angle);
    const double mx = cx - motion.tx;
    const double my = cy - motion.ty;
    const double q0[2] = {co * mx + si * my, -si * mx + co * my};
    const double lo = kReach;
    const double hi[2] = {static_cast<double>(width) - 1.0 - kReach,
                          static_cast<double>(height) - 1.0 - kReach};
    if (!(hi[0] > lo) || !(hi[1] > lo)) {
        return kNoZoomCovers;
    }
    if (!(q0[0] >= lo && q0[0] <= hi[0] && q0[1] >= lo && q0[1] <= hi[1])) {
        return kNoZoomCovers;  // NaN lands here too
    }
    double u = 1.0;
    for (int k = 0; k < 4; ++k) {
        const double px = (k == 1 || k == 2 ? 2.0 * cx : 0.0) - cx;
        const double py = (k >= 2 ? 2.0 * cy : 0.0) - cy;
        const double v[2] = {co * px + si * py, -si * px + co * py};
        for (int axis = 0; axis < 2; ++axis) {
            if (v[axis] > 0.0) {
                u = std::min(u, (hi[axis] - q0[axis]) / v[axis]);
            } else if (v[axis] < 0.0) {
                u = std::min(u, (lo - q0[axis]) / v[axis]);
            }
        }
    }
    if (!(u > 0.0)) {
        return kNoZoomCovers;
    }
    return std::max(1.0, 1.0 / u);
}

void cropMatrix(const PictureMotion& motion, double zoom, uint32_t width, uint32_t height,
                double m[6]) {
    const double cx = middle(width);
    const double cy = middle(height);
    const double co = std::cos(motion.angle);
    const double si = std::sin(motion.angle);
    // p' = c + zoom (R q + t - c)
    m[0] = zoom * co;
    m[1] = -zoom * si;
    m[2] = cx + zoom * (motion.tx - cx);
    m[3] = zoom * si;
    m[4] = zoom * co;
    m[5] = cy + zoom * (motion.ty - cy);
}

bool zoomCovers(const PictureMotion& motion, double zoom, uint32_t width, uint32_t height) {
    if (motion.angle == 0.0 && motion.tx == 0.0 && motion.ty == 0.0 && zoom == 1.0) {
        return true;
    }
    double m[6];
    cropMatrix(motion, zoom, width, height, m);
    const double det = m[0] * m[4] - m[1] * m[3];
    if (!(det != 0.0) || !std::isfinite(det)) {
        return false;
    }
    const double w = static_cast<double>(width) - 1.0;
    const double h = static_cast<double>(height) - 1.0;
    for (int k = 0; k < 4; ++k) {
        const double px = (k == 1 || k == 2 ? w : 0.0) - m[2];
        const double py = (k >= 2 ? h : 0.0) - m[5];
        const double qx = (m[4] * px - m[1] * py) / det;
        const double qy = (-m[3] * px + m[0] * py) / det;
        if (!(qx >= kReach - kCoverTolerance && qx <= w - kReach + kCoverTolerance &&
              qy >= kReach - kCoverTolerance && qy <= h - kReach + kCoverTolerance)) {
            return false;
        }
    }
    return true;
}

PathPoint cropMargin(double zoom, const MotionRule& rule, uint32_t width, uint32_t height,
                     double angleShare) {
    double roomX = 0.0;
    double roomY = 0.0;
    shiftRoom(zoom, rule, width, height, roomX, roomY);
    roomX = std::max(0.0, roomX);
    roomY = std::max(0.0, roomY);
    if (!movesWithSubpixels(rule)) {
        return {roomX, roomY, kFreeMargin};
    }
    // The library turns about the first pixel: a turn by a moves the middle by up to
    // a * halfH along x and a * halfW along y (and by (1 - cos a) times the other half, under
    // a^2 / 2 of it), and a corner about the middle by as much again. `angleShare` of the
    // room of the tighter axis goes to the angle.
    const double hw = middle(width);
    const double hh = middle(height);
    const double share = std::min(1.0, std::max(0.0, angleShare));
    if (!(hw > 0.0) || !(hh > 0.0)) {
        return {0.0, 0.0, 0.0};
    }
    const double a = 0.5 * share * std::min(roomX / hh, roomY / hw);
    const double curve = a * a * (hw + hh);
    return {std::max(0.0, roomX - 2.0 * a * hh - curve),
            std::max(0.0, roomY - 2.0 * a * hw - curve), a};
}

const char* cropStatusText(CropStatus status) {
    switch (status) {
        case CropStatus::Planned:
            return "the crop is planned";
        case CropStatus::NoCrop:
            return "no crop";
        case CropStatus::PictureTooSmall:
            return "the picture is too small for the crop: the largest zoom cannot cover it";
        case CropStatus::BadLargestZoom:
            return "the largest zoom must be a number of at least 1";
    }
    return "no crop";
}

double pathShake(const std::vector<PathPoint>& path, uint32_t width, uint32_t height) {
    const size_t n = path.size();
    if (n < 2) {
        return 0.0;
    }
    // Where each frame puts the picture's middle: the turn is about the first pixel.
    const double cx = middle(width);
    const double cy = middle(height);
    const auto at = [&](size_t i, double& x, double& y) {
        const double co = std::cos(path[i].a);
        const double si = std::sin(path[i].a);
        x = path[i].x + (co - 1.0) * cx - si * cy;
        y = path[i].y + si * cx + (co - 1.0) * cy;
    };
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    at(0, x0, y0);
    at(n - 1, x1, y1);
    const double steps = static_cast<double>(n - 1);
    const double mx = (x1 - x0) / steps;
    const double my = (y1 - y0) / steps;
    double sum = 0.0;
    double px = x0;
    double py = y0;
    for (size_t i = 1; i < n; ++i) {
        double x = 0.0;
        double y = 0.0;
        at(i, x, y);
        const double vx = x - px - mx;
        const double vy = y - py - my;
        sum += vx * vx + vy * vy;
        px = x;
        py = y;
    }
    return std::sqrt(sum / steps);
}

CropPlan planCrop(const std::vector<SmoothedFrame>& frames, const CropSettings& s) {
    CropPlan plan;
    const size_t n = frames.size();
    plan.compensation.resize(n);
    plan.zoom.assign(n, 1.0);
    for (size_t i = 0; i < n; ++i) {
        plan.compensation[i] = frames[i].compensation;
    }
    std::vector<PathPoint> camera(n);
    std::vector<PathPoint> smoothed(n);
    for (size_t i = 0; i < n; ++i) {
        camera[i] = frames[i].path;
        smoothed[i] = withConstant(frames[i].path, frames[i].compensation);
    }
    const double cameraShake = pathShake(camera, s.width, s.height);
    const auto share = [&](double shake) { return cameraShake > 0.0 ? shake / cameraShake : 0.0; };
    plan.shakeLeftSmoothed = share(pathShake(smoothed, s.width, s.height));
    plan.shakeLeft = plan.shakeLeftSmoothed;
    if (s.mode == CropMode::None) {
        plan.status = CropStatus::NoCrop;
        return plan;
    }
    if (!(s.largestZoom >= 1.0) || !std::isfinite(s.largestZoom)) {
        plan.status = CropStatus::BadLargestZoom;
        return plan;
    }
    if (zoomAtRest(s.width, s.height) > s.largestZoom) {
        plan.status = CropStatus::PictureTooSmall;
        return plan;
    }
    plan.status = CropStatus::Planned;
    std::vector<double> least(n);
    for (size_t i = 0; i < n; ++i) {
        least[i] = frameLeastZoom(plan.compensation[i], s);
        plan.largestLeastZoom = std::max(plan.largestLeastZoom, least[i]);
    }
    if (plan.largestLeastZoom > s.largestZoom) {
        // Where the picture turns, the room is shared between the angle and the shifts; the
        // share that leaves the least shake wins.
        const std::vector<double> shares =
            movesWithSubpixels(s.rule)
                ? std::vector<double>(std::begin(kAngleShares), std::end(kAngleShares))
                : std::vector<double>{0.0};
        std::vector<PathPoint> pulled(n);
        double best = std::numeric_limits<double>::infinity();
        // A share below 0 stands for no corridor: only the frames that need too much are
        // scaled toward no compensation, which is least where the limit hardly binds.
        std::vector<double> tried = shares;
        tried.push_back(-1.0);
        for (double angleShare : tried) {
            long long count = 0;
            for (size_t i = 0; i < n; ++i) {
                pulled[i] = frames[i].compensation;
            }
            if (angleShare >= 0.0) {
                count = pullIntoCorridor(frames, s, least, angleShare, pulled);
            }
            for (size_t i = 0; i < n; ++i) {
                const PathPoint before = pulled[i];
                scaleIntoZoom(pulled[i], s);
                if (angleShare < 0.0 && !(before.x == pulled[i].x && before.y == pulled[i].y &&
                                          before.a == pulled[i].a)) {
                    ++count;
                }
                smoothed[i] = withConstant(frames[i].path, pulled[i]);
            }
            const double shake = pathShake(smoothed, s.width, s.height);
            if (shake < best) {
                best = shake;
                plan.compensation = pulled;
                plan.framesPulled = count;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            least[i] = frameLeastZoom(plan.compensation[i], s);
        }
        plan.shakeLeft = share(best);
    }
    // Any zoom at all must reach the picture at rest, as an unmoved frame under it needs.
    double most = 1.0;
    for (double v : least) {
        most = std::max(most, v);
    }
    if (most > 1.0) {
        const double rest = zoomAtRest(s.width, s.height);
        for (double& v : least) {
            v = std::max(v, rest);
        }
    }
    if (s.mode == CropMode::Fixed) {
        double zoom = 1.0;
        for (double v : least) {
            zoom = std::max(zoom, v);
        }
        plan.zoom.assign(n, std::min(zoom, s.largestZoom));
    } else {
        plan.zoom = adaptiveZooms(least, s.largestZoom);
    }
    return plan;
}

StreamCrop::StreamCrop(const CropSettings& s) : settings_(s), status_(CropStatus::NoCrop) {
    if (s.mode == CropMode::None) {
        return;
    }
    if (!(s.largestZoom >= 1.0) || !std::isfinite(s.largestZoom)) {
        status_ = CropStatus::BadLargestZoom;
        return;
    }
    if (zoomAtRest(s.width, s.height) > s.largestZoom) {
        status_ = CropStatus::PictureTooSmall;
        return;
    }
    status_ = CropStatus::Planned;
    zoom_ = s.largestZoom;
}

bool StreamCrop::hold(PathPoint& compensation) const {
    if (status_ != CropStatus::Planned) {
        return false;
    }
    const PathPoint before = compensation;
    scaleIntoZoom(compensation, settings_);
    return !(before.x == compensation.x && before.y == compensation.y &&
             before.a == compensation.a);
}

}  // namespace quell
}  // namespace qv
