/*
 * Reduces the raw results of a run to a few figures: timing statistics, picture similarity and the
 * steadiness of a camera path. The functions keep no state and do not call one another. Lists too
 * short to measure give zeros or NaN instead of a division by zero.
 */
#include "Quality.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace tools {

TimeStats timeStats(std::vector<double> values) {
    TimeStats s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    double sum = 0.0;
    for (double v : values) {
        sum += v;
    }
    const size_t n = values.size();
    s.mean = sum / static_cast<double>(n);
    s.median = n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    // The rank counts from 1: for 10 values it is ceil(9.5) = 10, the largest one. The clamps keep
    // the index inside the list.
    const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(n)));
    s.p95 = values[std::min(n, std::max<size_t>(rank, 1)) - 1];
    s.max = values.back();
    return s;
}

cv::Rect centreCrop(int width, int height) {
    // Integer division rounds the margin down: 1920x1080 loses 288 columns and 162 rows on each
    // side, leaving 1344x756. The minimum of 1 keeps the rectangle from being empty.
    const int mx = width * 15 / 100;
    const int my = height * 15 / 100;
    return cv::Rect(mx, my, std::max(1, width - 2 * mx), std::max(1, height - 2 * my));
}

double psnr(const cv::Mat& a, const cv::Mat& b, const cv::Rect& rect) {
    const double sq = cv::norm(a(rect), b(rect), cv::NORM_L2SQR);
    const double mse = sq / static_cast<double>(rect.area());
    // This error is where the formula reaches 100 dB, so the early return agrees with the cap and
    // also keeps a zero error out of the division.
    if (mse <= 255.0 * 255.0 * 1e-10) {
        return 100.0;
    }
    return std::min(100.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

Jitter pathJitter(const std::vector<Pose>& path) {
    Jitter j;
    const size_t n = path.size();
    if (n < 2) {
        return j;
    }
    const double steps = static_cast<double>(n - 1);
    // The sum of all steps is just the last pose minus the first. For x values 0, 3, 4 the mean
    // step is 2, the deviations are 1 and -1, and the jitter is 1.
    const double mx = (path[n - 1].dx - path[0].dx) / steps;
    const double my = (path[n - 1].dy - path[0].dy) / steps;
    const double ma = (path[n - 1].angle - path[0].angle) / steps;
    double sx = 0.0;
    double sy = 0.0;
    double sa = 0.0;
    for (size_t i = 1; i < n; ++i) {
        const double vx = path[i].dx - path[i - 1].dx - mx;
        const double vy = path[i].dy - path[i - 1].dy - my;
        const double va = path[i].angle - path[i - 1].angle - ma;
        sx += vx * vx;
        sy += vy * vy;
        sa += va * va;
    }
    j.x = std::sqrt(sx / steps);
    j.y = std::sqrt(sy / steps);
    j.angle = std::sqrt(sa / steps);
    j.xy = std::sqrt(j.x * j.x + j.y * j.y);
    return j;
}

namespace {

// Least-squares slope of x and y over frames [first, n).
cv::Point2d slope(const std::vector<Pose>& path, size_t first) {
    const size_t n = path.size();
    double st = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    const double count = static_cast<double>(n - first);
    for (size_t i = first; i < n; ++i) {
        st += static_cast<double>(i);
        sx += path[i].dx;
        sy += path[i].dy;
    }
    const double mt = st / count;
    const double mx = sx / count;
    const double my = sy / count;
    double tt = 0.0;
    double tx = 0.0;
    double ty = 0.0;
    for (size_t i = first; i < n; ++i) {
        const double t = static_cast<double>(i) - mt;
        tt += t * t;
        tx += t * (path[i].dx - mx);
        ty += t * (path[i].dy - my);
    }
    // A single frame has no spread in time, so its slope is reported as zero.
    return tt > 0.0 ? cv::Point2d(tx / tt, ty / tt) : cv::Point2d();
}

}  // namespace

double panPassThrough(const std::vector<Pose>& raw, const std::vector<Pose>& stabilised) {
    const size_t n = std::min(raw.size(), stabilised.size());
    // Eight frames leave at least four in the second half for the fit.
    if (n < 8) {
        return NAN;
    }
    const std::vector<Pose> r(raw.begin(), raw.begin() + static_cast<long>(n));
    const std::vector<Pose> s(stabilised.begin(), stabilised.begin() + static_cast<long>(n));
    const cv::Point2d sr = slope(r, n / 2);
    const cv::Point2d ss = slope(s, n / 2);
    const double len2 = sr.dot(sr);
    if (len2 < 0.2 * 0.2) {
        return NAN;
    }
    // A raw slope of (2, 0) and a stabilised slope of (1.8, 0.5) give 3.6 / 4 = 0.9; motion across
    // the pan does not count.
    return ss.dot(sr) / len2;
}

}  // namespace tools
}  // namespace qv
