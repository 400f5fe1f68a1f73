// jitterquell-lookahead-table: measures the library's look-ahead smoothing and crop plans on
// sample clips with ground truth, and prints the README's table.
//
//   jitterquell-lookahead-table CLIP.mkv...   (each clip's truth beside it: CLIP.csv)
//
// Each clip's camera path is measured once, with the library's estimators (a stabiliser locked
// at coefficient 1 with the tools' recommended parameters, its frames handed over as YUV24);
// every setting then smooths and crops that path, and its compensations are applied to the
// true camera path the way the library moves a YUV24 picture with type 2. The jitter left is
// the tools' measure of the result against the truth's (the RMS frame-to-frame change after
// the mean pan is taken out), the pan kept the tools' pan measure. Clips whose names hold
// "quick_p0." count as quick shake, "quick_p0.7" as quick shake with a pan, the others as
// hand-held; "_p0.7" marks a pan.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CropPlan.h"
#include "GroundTruth.h"
#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"
#include "LookaheadPath.h"
#include "PathSmoothing.h"
#include "Probe.h"
#include "Quality.h"

using namespace qv::quell;
namespace tools = qv::tools;

namespace {

// Motions are changes from one frame to the next, while truth poses are positions along the path.
// Both are indexed by frame and may differ in length, so run() uses only the frames they share.
struct Clip {
    std::string name;
    uint32_t width{0};
    uint32_t height{0};
    std::vector<PathPoint> motions;  // measured, one per frame
    std::vector<tools::Pose> truth;
    double pan{0.0};  // the pan the clip was made with, pixels a frame along x ("_p0.7")
};

// Least-squares slope along x of poses [first, end).
double slopeX(const std::vector<tools::Pose>& poses, size_t first) {
    double st = 0.0;
    double sx = 0.0;
    const size_t n = poses.size();
    // Times and positions are centred on their means before the products are summed. With first =
    // 0 and dx = 0, 0.7, 1.4 the mean time is 1 and the mean position 0.7, so tt = 2, tx = 1.4 and
    // the slope is 0.7 pixels a frame.
    const double count = static_cast<double>(n - first);
    for (size_t i = first; i < n; ++i) {
        st += static_cast<double>(i);
        sx += poses[i].dx;
    }
    double tt = 0.0;
    double tx = 0.0;
    for (size_t i = first; i < n; ++i) {
        const double t = static_cast<double>(i) - st / count;
        tt += t * t;
        tx += t * (poses[i].dx - sx / count);
    }
    // tt is zero when fewer than two poses are in range; the slope is then reported as 0 instead
    // of dividing by zero.
    return tt > 0.0 ? tx / tt : 0.0;
}

// The first line is dropped as a heading. A row counts only if it yields four cells: the first is
// parsed but not kept, the next three become the pose, and further cells are ignored. A file with
// no usable row fails like one that cannot be opened.
bool readTruth(const std::string& path, std::vector<tools::Pose>& poses) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return false;
    }
    while (std::getline(in, line)) {
        std::stringstream row(line);
        std::string cell;
        double v[4];
        int k = 0;
        // k is tested before the next cell is fetched, so a row with more than four cells cannot
        // write past v.
        while (k < 4 && std::getline(row, cell, ',')) {
            v[k++] = std::stod(cell);
        }
        if (k == 4) {
            poses.push_back({v[1], v[2], v[3]});
        }
    }
    return !poses.empty();
}

// The clip's motions as the library measures them, frame by frame.
bool measure(const std::string& file, Clip& clip) {
    cv::VideoCapture capture(file);
    cv::Mat bgr;
    // The first picture is read here because its size fixes the frame size. The loop below is a
    // do-while so that this picture is measured too, and motion 0 lines up with the first truth
    // row.
    if (!capture.isOpened() || !capture.read(bgr) || bgr.empty()) {
        return false;
    }
    clip.name = file;
    clip.width = static_cast<uint32_t>(bgr.cols);
    clip.height = static_cast<uint32_t>(bgr.rows);
    JitterquellOpenCv meter;
    for (const JitterquellParam id :
         {TYPE, SCALE_FACTOR, X_OFFSET_LIMIT, Y_OFFSET_LIMIT, A_OFFSET_LIMIT}) {
        meter.setParam(id, static_cast<float>(paramInfo(id)->recommendedValue));
    }
    for (const JitterquellParam id : {X_FILTER_COEFF, Y_FILTER_COEFF, A_FILTER_COEFF}) {
        meter.setParam(id, 1.0f);
    }
    Frame src(clip.width, clip.height, YUV24);
    Frame dst;
    do {
        // This Mat is only a header over the frame's own memory. Its size and type already match
        // what cvtColor produces, so the conversion writes straight into src without a copy; with
        // a mismatch OpenCV would allocate another buffer and src would keep its old picture.
        cv::Mat yuv(bgr.rows, bgr.cols, CV_8UC3, src.data);
        cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
        if (!meter.stabilise(src, dst)) {
            return false;
        }
        // The motion is read back after each stabilise call, since it belongs to the frame just
        // processed. The picture in dst is not used.
        clip.motions.push_back({JitterquellOpenCvProbe::instantX(meter),
                                JitterquellOpenCvProbe::instantY(meter),
                                JitterquellOpenCvProbe::instantA(meter)});
    } while (capture.read(bgr) && !bgr.empty());
    const std::string stem = file.substr(0, file.rfind('.'));
    // The last "_p" in the name is taken, and atof stops at the first character that cannot
    // continue a number: a stem ending in "_p0.7_a" gives 0.7. Without the mark, or without a
    // number after it, pan stays 0 and the true pan is not computed.
    const size_t at = stem.rfind("_p");
    if (at != std::string::npos) {
        clip.pan = std::atof(stem.c_str() + at + 2);
    }
    const std::string csv = stem + ".csv";
    return readTruth(csv, clip.truth);
}

// Selects both the smoother and the crop in run(). Stream smooths and crops frame by frame;
// WholeClip and FileTool have the whole path at hand, so their crop is planned over all frames at
// once.
enum class Kind { Stream, WholeClip, FileTool };

struct Setting {
    std::string name;
    Kind kind;
    // Frames of look-ahead for Stream and FileTool; WholeClip ignores it.
    int latency;
    CropMode crop;
    double largestZoom;
};

// The starting values suit the folding in run(): the largest zooms start at 1, the least zoom
// starts above any real one, and a true pan that is never computed stays NaN, which the table can
// tell from 0.
struct Outcome {
    double jitterIn{0.0};
    double jitterOut{0.0};
    double angleIn{0.0};
    double angleOut{0.0};
    double pan{std::nan("")};
    double truePan{std::nan("")};  // slope of the result over the second half / the clip's pan
    double zoomNeeded{1.0};        // the most zoom a frame of the smoothed path needs
    double zoomMost{1.0};
    double zoomLeast{1e300};
    long long uncovered{0};  // frames with an output pixel outside the source's reach
    long long pulled{0};
    double planShake{0.0};  // the plan's own account of the shake left (measured paths)
};

// One rule serves both the crop and the movement applied to the truth, so the coverage count tests
// the same kind of movement that the crop was made for.
const MotionRule kRule{YUV24, 2, false, false};

// Works in three stages: smooth the measured motions into frames, limit their compensations by the
// crop, then apply those compensations to the true path and measure the result. The recommended X
// coefficient is used for all three axes.
Outcome run(const Clip& clip, const Setting& s) {
    const float c = static_cast<float>(paramInfo(X_FILTER_COEFF)->recommendedValue);
    const PathCoefficients coefficients{c, c, c};
    std::vector<SmoothedFrame> frames;
    if (s.kind == Kind::FileTool) {
        // Today's file tool: its Gaussian local linear fit, with the window of the latency.
        tools::PathSmoothing g;
        g.lookahead = s.latency;
        for (double& sigma : g.sigma) {
            sigma = tools::sigmaForCoefficient(c);
        }
        std::vector<tools::PathPoint> path;
        PathPoint sum;
        // This smoother works on positions, so the motions are summed first, and the compensation
        // is the smoothed position less the measured one. Motions 1, 2, -1 give the path 1, 3, 2;
        // if the middle point is smoothed to 2, its compensation is -1.
        for (const PathPoint& m : clip.motions) {
            sum = {sum.x + m.x, sum.y + m.y, sum.a + m.a};
            path.push_back({sum.x, sum.y, sum.a});
        }
        const std::vector<tools::PathPoint> smooth = tools::smoothPath(path, g);
        for (size_t i = 0; i < path.size(); ++i) {
            frames.push_back(
                {{path[i].x, path[i].y, path[i].a},
                 {smooth[i].x - path[i].x, smooth[i].y - path[i].y, smooth[i].a - path[i].a}});
        }
    } else if (s.kind == Kind::WholeClip) {
        frames = smoothWholeClip(clip.motions, coefficients);
    } else {
        LookaheadSmoother smoother(s.latency, coefficients);
        SmoothedFrame f;
        // A push that returns false has given no frame yet. The frames still held back come out of
        // flush, which therefore has to follow the last push; skipping it would lose the end of
        // the clip.
        for (const PathPoint& m : clip.motions) {
            if (smoother.push(m, f)) {
                frames.push_back(f);
            }
        }
        while (smoother.flush(f)) {
            frames.push_back(f);
        }
    }
    CropSettings crop;
    crop.mode = s.crop;
    crop.largestZoom = s.largestZoom;
    crop.width = clip.width;
    crop.height = clip.height;
    crop.rule = kRule;
    std::vector<PathPoint> comp;
    std::vector<double> zoom;
    Outcome o;
    if (s.kind != Kind::Stream) {
        const CropPlan plan = planCrop(frames, crop);
        comp = plan.compensation;
        zoom = plan.zoom;
        o.pulled = plan.framesPulled;
        o.planShake = plan.shakeLeft;
    } else {
        const StreamCrop stream(crop);
        std::vector<PathPoint> smoothed;
        std::vector<PathPoint> camera;
        for (const SmoothedFrame& f : frames) {
            // p is a copy, so what hold does to it reaches comp and the smoothed path, while
            // frames keeps the smoother's own compensation for the zoomNeeded pass below.
            PathPoint p = f.compensation;
            o.pulled += stream.hold(p) ? 1 : 0;
            comp.push_back(p);
            zoom.push_back(stream.zoom());
            camera.push_back(f.path);
            smoothed.push_back({f.path.x + p.x, f.path.y + p.y, f.path.a + p.a});
        }
        // A ratio of the shake after the crop's limit to the shake of the measured camera path:
        // 0.25 means a quarter is left.
        o.planShake = pathShake(smoothed, clip.width, clip.height) /
                      pathShake(camera, clip.width, clip.height);
    }
    // Both paths are cut to the same n frames, so the jitter before and after is measured over the
    // same stretch.
    const size_t n = std::min(comp.size(), clip.truth.size());
    std::vector<tools::Pose> raw(clip.truth.begin(), clip.truth.begin() + static_cast<long>(n));
    std::vector<tools::Pose> out;

    const int w = static_cast<int>(clip.width);
    const int h = static_cast<int>(clip.height);
    for (size_t i = 0; i < n; ++i) {
        // The compensation comes from the measured path but is applied to the true pose, so errors
        // of the motion estimate show up in the jitter left. planShake, taken from measured paths
        // alone, does not contain them.
        const PictureMotion m = appliedMotion(comp[i], kRule, clip.width, clip.height);
        const tools::Similarity applied{m.angle, m.tx, m.ty};
        out.push_back(
            tools::toPose(tools::compose(applied, tools::toSimilarity(raw[i], w, h)), w, h));
        o.zoomMost = std::max(o.zoomMost, zoom[i]);
        o.zoomLeast = std::min(o.zoomLeast, zoom[i]);
        if (!zoomCovers(m, zoom[i], clip.width, clip.height)) {
            ++o.uncovered;
        }
    }
    const tools::Jitter in = tools::pathJitter(raw);
    const tools::Jitter outJ = tools::pathJitter(out);
    o.jitterIn = in.xy;
    o.jitterOut = outJ.xy;
    o.angleIn = in.angle;
    o.angleOut = outJ.angle;
    o.pan = tools::panPassThrough(raw, out);
    // A positive pan keeps the division valid, and eight frames leave at least four poses in the
    // second half. A slope of 0.63 on a clip made with 0.7 gives 0.9.
    if (clip.pan > 0.0 && n >= 8) {
        o.truePan = slopeX(out, n / 2) / clip.pan;
    }
    // Uses the compensations from before the crop's limit, over all smoothed frames. The result
    // therefore does not depend on the crop mode and can exceed the zoom actually used.
    for (const SmoothedFrame& f : frames) {
        o.zoomNeeded = std::max(
            o.zoomNeeded, leastZoom(appliedMotion(f.compensation, kRule, clip.width, clip.height),
                                    clip.width, clip.height));
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: jitterquell-lookahead-table CLIP.mkv... (truth in CLIP.csv)\n");
        return 2;
    }
    // All clips are measured before anything is printed, so a clip that fails ends the program
    // with 1 and no partial table. The settings then share these measurements.
    std::vector<Clip> clips;
    for (int i = 1; i < argc; ++i) {
        Clip clip;
        if (!measure(argv[i], clip)) {
            std::fprintf(stderr, "jitterquell-lookahead-table: cannot measure '%s' and its truth\n",
                         argv[i]);
            return 1;
        }
        clips.push_back(clip);
    }
    // The rows whose names say 1.2 take this constant. The names are plain text, so they must be
    // edited along with it.
    const double z = kDefaultLargestZoom;
    const std::vector<Setting> settings = {
        {"file tool today, look-ahead 15", Kind::FileTool, 15, CropMode::None, z},
        {"file tool today, look-ahead all", Kind::FileTool, tools::kLookaheadAll, CropMode::None,
         z},
        {"live (N = 0)", Kind::Stream, 0, CropMode::None, z},
        {"N = 5", Kind::Stream, 5, CropMode::None, z},
        {"N = 10", Kind::Stream, 10, CropMode::None, z},
        {"N = 15", Kind::Stream, 15, CropMode::None, z},
        {"N = 30", Kind::Stream, 30, CropMode::None, z},
        {"N = 60", Kind::Stream, 60, CropMode::None, z},
        {"whole clip", Kind::WholeClip, 0, CropMode::None, z},
        {"whole clip, fixed 1.2", Kind::WholeClip, 0, CropMode::Fixed, z},
        {"whole clip, adaptive 1.2", Kind::WholeClip, 0, CropMode::Adaptive, z},
        {"whole clip, fixed 1.1", Kind::WholeClip, 0, CropMode::Fixed, 1.1},
        {"whole clip, fixed 1.05", Kind::WholeClip, 0, CropMode::Fixed, 1.05},
        {"whole clip, adaptive 1.1", Kind::WholeClip, 0, CropMode::Adaptive, 1.1},
        {"N = 0, stream fixed 1.2", Kind::Stream, 0, CropMode::Fixed, z},
        {"N = 5, stream fixed 1.2", Kind::Stream, 5, CropMode::Fixed, z},
        {"N = 15, stream fixed 1.2", Kind::Stream, 15, CropMode::Fixed, z},
        {"N = 15, stream fixed 1.1", Kind::Stream, 15, CropMode::Fixed, 1.1},
    };
    // The twelve columns here, the separator line and the row format at the end of the loop must
    // stay in the same order and number.
    std::printf(
        "| setting | jitter left, quick shake (%%) | quick shake + pan (%%) | hand-held (%%) "
        "| least pan kept (tools' measure) | least of the true pan kept | angle left (%%) "
        "| zoom the path needs | zoom (least to largest) | frames uncovered | frames pulled "
        "| shake left, measured path (%%) |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Setting& s : settings) {
        double sum[3] = {0.0, 0.0, 0.0};
        int count[3] = {0, 0, 0};
        double angle = 0.0;
        double plan = 0.0;
        double leastPan = std::nan("");
        double leastTruePan = std::nan("");
        double needed = 1.0;
        double zoom = 1.0;
        double zoomLeast = 1e300;
        long long uncovered = 0;
        long long pulled = 0;
        for (const Clip& clip : clips) {
            const Outcome o = run(clip, s);
            // The name is the path as given on the command line, so a folder name containing one
            // of these marks also decides the group.
            const bool quick = clip.name.find("quick") != std::string::npos;
            const bool pan = clip.name.find("_p0.7") != std::string::npos;
            const int group = quick ? (pan ? 1 : 0) : 2;
            // Each clip adds its own ratio, so a strongly shaking clip weighs no more than a calm
            // one: ratios 0.2 and 0.4 average to 30 %.
            sum[group] += o.jitterOut / o.jitterIn;
            ++count[group];
            angle += o.angleOut / o.angleIn;
            plan += o.planShake;
            // The negated comparison is deliberate: comparing with NaN is false, so the first
            // finite value replaces the NaN start. From NaN, values 0.95 and 0.91 leave 0.91; a
            // plain less-than would never leave NaN.
            if (pan && std::isfinite(o.truePan) && !(o.truePan >= leastTruePan)) {
                leastTruePan = o.truePan;
            }
            needed = std::max(needed, o.zoomNeeded);
            if (pan && std::isfinite(o.pan) && !(o.pan >= leastPan)) {
                leastPan = o.pan;
            }
            zoom = std::max(zoom, o.zoomMost);
            zoomLeast = std::min(zoomLeast, o.zoomLeast);
            uncovered += o.uncovered;
            pulled += o.pulled;
        }
        // A group without clips gives NaN instead of a division by zero.
        const auto percent = [&](int g) {
            return count[g] > 0 ? 100.0 * sum[g] / count[g] : std::nan("");
        };
        const double clipsCount = static_cast<double>(clips.size());
        // Rounds to a whole percentage, 0.954 becoming "95 %", and prints a dash when no clip gave
        // a finite value.
        const auto share = [](double v) {
            return std::isfinite(v)
                       ? std::to_string(static_cast<int>(std::lround(100.0 * v))) + " %"
                       : std::string("-");
        };
        // Angle and measured shake are averaged over all clips regardless of group, whereas the
        // frame counts are totals and the zooms are extremes across the clips.
        std::printf(
            "| %s | %.2f | %.2f | %.2f | %s | %s | %.1f | %.3f | %.3f to %.3f | %lld | %lld | %.1f "
            "|\n",
            s.name.c_str(), percent(0), percent(1), percent(2), share(leastPan).c_str(),
            share(leastTruePan).c_str(), 100.0 * angle / clipsCount, needed, zoomLeast, zoom,
            uncovered, pulled, 100.0 * plan / clipsCount);
    }
    return 0;
}
