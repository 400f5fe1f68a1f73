/*
 * Draws up to three camera paths as curves in stacked panels and writes the picture to disk. The
 * poses are first split into one series per axis, with angles turned into degrees, and each panel
 * then picks its own value range from the series it receives. The frame axis is the same in all
 * panels because every path gives equally many values per axis. Drawing order matters throughout,
 * since later strokes cover earlier ones.
 */
#include "PathPlot.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CommandLine.h"

namespace qv {
namespace tools {

namespace {

const cv::Scalar kInk(40, 40, 40);
const cv::Scalar kGrid(225, 225, 225);
const cv::Scalar kRawColour(40, 90, 230);      // orange-red (BGR)
const cv::Scalar kStableColour(200, 110, 20);  // blue (BGR)
const cv::Scalar kAheadColour(60, 160, 40);    // green (BGR)
const int kFont = cv::FONT_HERSHEY_SIMPLEX;

// A tick step of 1, 2 or 5 times a power of ten giving about `count` intervals.
double niceStep(double span, int count) {
    // The span must be above zero for the logarithm. A span of 15 over 5 intervals gives raw 3,
    // power 1 and f 3, hence a step of 2; the number of intervals is therefore only roughly count.
    const double raw = span / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / power;
    return (f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0) * power;
}

std::string tickText(double v, double step) {
    char buf[32];
    // A step of 0.05 needs 2 decimals, as 1.3 is rounded up. The small subtraction keeps a step of
    // 0.1 at 1 decimal if the logarithm lands just above 1.
    const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    // Ticks come from repeated addition, so the one at zero may be a tiny value that would print
    // as -0.0.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v) < step * 1e-6 ? 0.0 : v);
    return buf;
}

void text(cv::Mat& img, const std::string& s, cv::Point at, double scale, int thickness = 1,
          const cv::Scalar& colour = kInk) {
    cv::putText(img, s, at, kFont, scale, colour, thickness, cv::LINE_AA);
}

cv::Size textSize(const std::string& s, double scale, int thickness = 1) {
    int base = 0;
    return cv::getTextSize(s, kFont, scale, thickness, &base);
}

// Text turned a quarter to the left, for the vertical axis title.
void verticalText(cv::Mat& img, const std::string& s, cv::Point centre, double scale) {
    const cv::Size sz = textSize(s, scale);
    cv::Mat label(sz.height + 8, sz.width + 4, CV_8UC3, cv::Scalar::all(255));
    text(label, s, cv::Point(2, sz.height + 2), scale);
    cv::Mat turned;
    cv::rotate(label, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    const cv::Rect where(centre.x - turned.cols / 2, centre.y - turned.rows / 2, turned.cols,
                         turned.rows);
    // A region reaching outside the image makes OpenCV throw, so the label is clipped and the same
    // part is cut from the source.
    const cv::Rect inside = where & cv::Rect(0, 0, img.cols, img.rows);
    turned(cv::Rect(inside.x - where.x, inside.y - where.y, inside.width, inside.height))
        .copyTo(img(inside));
}

void panel(cv::Mat& img, const cv::Rect& box, const std::string& axisTitle,
           const std::vector<double>& raw, const std::vector<double>& stable,
           const std::vector<double>& ahead, bool xLabels) {
    double lo = 0.0;
    double hi = 0.0;
    bool any = false;
    for (const auto* series : {&raw, &stable, &ahead}) {
        for (double v : *series) {
            if (std::isfinite(v)) {
                // The first finite value replaces the initial zero, so the range need not include
                // zero.
                lo = any ? std::min(lo, v) : v;
                hi = any ? std::max(hi, v) : v;
                any = true;
            }
        }
    }
    // A flat or empty series has no span to divide by. A constant 3 is shown from 2 to 4.
    if (hi - lo < 1e-9) {
        lo -= 1.0;
        hi += 1.0;
    }
    const double yStep = niceStep(hi - lo, 5);
    // Widening to whole steps puts a tick on both edges: -3 to 12 with a step of 2 becomes -4 to
    // 12.
    lo = std::floor(lo / yStep) * yStep;
    hi = std::ceil(hi / yStep) * yStep;
    const size_t n = std::max({raw.size(), stable.size(), ahead.size()});
    // There is one interval fewer than frames; the minimum of 1 avoids dividing by zero for a
    // single frame.
    const double frames = std::max<double>(1.0, static_cast<double>(n) - 1.0);
    const double xStep = niceStep(frames, 10);

    auto px = [&](double frame) { return box.x + frame / frames * box.width; };
    // Image rows grow downwards, so the value is measured up from the bottom edge and hi lands on
    // box.y.
    auto py = [&](double v) { return box.y + box.height - (v - lo) / (hi - lo) * box.height; };

    // Half a step of slack keeps the top line when the summed steps overshoot hi slightly.
    for (double v = lo; v <= hi + yStep * 0.5; v += yStep) {
        const int y = static_cast<int>(std::lround(py(v)));
        cv::line(img, {box.x, y}, {box.x + box.width, y}, kGrid, 1);
        const std::string label = tickText(v, yStep);
        const cv::Size sz = textSize(label, 0.45);
        text(img, label, {box.x - sz.width - 8, y + sz.height / 2}, 0.45);
    }
    for (double f = 0.0; f <= frames + 1e-9; f += xStep) {
        const int x = static_cast<int>(std::lround(px(f)));
        cv::line(img, {x, box.y}, {x, box.y + box.height}, kGrid, 1);
        cv::line(img, {x, box.y + box.height}, {x, box.y + box.height + 5}, kInk, 1);
        if (xLabels) {
            const std::string label = tickText(f, xStep);
            const cv::Size sz = textSize(label, 0.45);
            text(img, label, {x - sz.width / 2, box.y + box.height + 22}, 0.45);
        }
    }
    // When zero lies on an edge of the range, the panel's border already marks it.
    if (lo < 0.0 && hi > 0.0) {
        const int y0 = static_cast<int>(std::lround(py(0.0)));
        cv::line(img, {box.x, y0}, {box.x + box.width, y0}, cv::Scalar::all(170), 1);
    }

    const auto curve = [&](const std::vector<double>& series, const cv::Scalar& colour) {
        std::vector<cv::Point> pts;
        pts.reserve(series.size());
        for (size_t i = 0; i < series.size(); ++i) {
            // Sub-pixel positions with 4 fraction bits keep thin curves smooth.
            pts.emplace_back(static_cast<int>(std::lround(px(static_cast<double>(i)) * 16)),
                             static_cast<int>(std::lround(py(series[i]) * 16)));
        }
        if (pts.size() > 1) {
            // The final 4 is the number of fraction bits and must match the factor 16 above.
            cv::polylines(img, pts, false, colour, 2, cv::LINE_AA, 4);
        }
    };
    curve(raw, kRawColour);
    curve(stable, kStableColour);
    curve(ahead, kAheadColour);
    // Drawn after the curves so that they do not cover the border.
    cv::rectangle(img, box, kInk, 1);
    verticalText(img, axisTitle, {box.x - 72, box.y + box.height / 2}, 0.55);
}

}  // namespace

void writePathPlot(const std::string& path, const PlotData& data) {
    cv::Mat img(kPlotHeight, kPlotWidth, CV_8UC3, cv::Scalar::all(255));
    text(img, data.title, {100, 34}, 0.7, 2);

    // Legend, top right.
    const int legendX = kPlotWidth - 360;
    cv::line(img, {legendX, 22}, {legendX + 36, 22}, kRawColour, 3, cv::LINE_AA);
    text(img, data.rawLabel, {legendX + 46, 28}, 0.5);
    cv::line(img, {legendX, 46}, {legendX + 36, 46}, kStableColour, 3, cv::LINE_AA);
    text(img, data.stabilisedLabel, {legendX + 46, 52}, 0.5);
    // An empty path draws no curve, so its legend entry is left out too.
    if (!data.lookahead.empty()) {
        cv::line(img, {legendX, 70}, {legendX + 36, 70}, kAheadColour, 3, cv::LINE_AA);
        text(img, data.lookaheadLabel, {legendX + 46, 76}, 0.5);
    }

    std::vector<double> raw[3];
    std::vector<double> stable[3];
    std::vector<double> ahead[3];
    const double toDegrees = 180.0 / 3.141592653589793;
    // The order x, y, angle must match the titles below, as both are indexed by panel number.
    const auto split = [&](const std::vector<Pose>& poses, std::vector<double>* axes) {
        for (const Pose& p : poses) {
            axes[0].push_back(p.dx);
            axes[1].push_back(p.dy);
            axes[2].push_back(p.angle * toDegrees);
        }
    };
    split(data.raw, raw);
    split(data.stabilised, stable);
    split(data.lookahead, ahead);
    const char* titles[3] = {"x (pixels, right +)", "y (pixels, down +)",
                             "angle (degrees, clockwise +)"};
    const int left = 110;
    const int top = 86;
    const int gap = 38;
    const int bottom = 70;
    // With a picture height of 900 this is 668 / 3 = 222. The panels start at 86, 346 and 606, and
    // the last ends at 828, which leaves 72 rows for tick labels and the axis title.
    const int height = (kPlotHeight - top - bottom - 2 * gap) / 3;
    for (int i = 0; i < 3; ++i) {
        const cv::Rect box(left, top + i * (height + gap), kPlotWidth - left - 30, height);
        // Only the bottom panel gets frame numbers; the gap between panels is kept small and the
        // axis is common.
        panel(img, box, titles[i], raw[i], stable[i], ahead[i], i == 2);
    }
    const std::string xTitle = "frame";
    text(img, xTitle,
         {left + (kPlotWidth - left - 30) / 2 - textSize(xTitle, 0.6).width / 2, kPlotHeight - 18},
         0.6);
    bool written = false;
    try {
        // imwrite chooses the encoder from the extension of the path. It can fail by returning
        // false or by throwing, and both are turned into the same ToolError.
        written = cv::imwrite(path, img);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) {
        throw ToolError(EXIT_FAILED, "cannot write the plot '" + path + "'");
    }
}

}  // namespace tools
}  // namespace qv
