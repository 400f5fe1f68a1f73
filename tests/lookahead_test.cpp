// The file tool's look-ahead smoothing and crop on synthetic paths with known answers: a pan
// passes exactly, jitter on a pan comes back close to the pan, a step is followed without
// overshoot, the streaming smoother matches the whole-path one within a bounded memory, the
// zero-latency replica matches the library, and the crop covers every corner.
#include <gtest/gtest.h>

#if defined(JQ_STABILISE_TOOL)

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "Crop.h"
#include "FrameWarp.h"
#include "JitterquellOpenCv.h"
#include "PathSmoothing.h"

using namespace qv::tools;

namespace {

// Frame i sits at the start plus i times the speed, so with vx = 0.7 frame 10 has x = 3 + 7 = 10.
// The start is off zero on all three axes, which exposes a smoother that takes the path to begin
// at the origin.
std::vector<PathPoint> pan(int frames, double vx, double vy, double va) {
    std::vector<PathPoint> p;
    for (int i = 0; i < frames; ++i) {
        p.push_back({3.0 + vx * i, -7.0 + vy * i, 0.01 + va * i});
    }
    return p;
}

// Gives all three axes the same sigma. A test that needs one axis to differ overwrites that entry
// afterwards, as the locked-axis test does with sigma[1].
PathSmoothing smoothing(double sigma, int lookahead) {
    PathSmoothing s;
    s.sigma[0] = s.sigma[1] = s.sigma[2] = sigma;
    s.lookahead = lookahead;
    return s;
}

// Runs the path through push and next as a live caller would, then finish and a last drain.
// mostHeld is written unconditionally, so it must not be null.
std::vector<PathPoint> streamed(const std::vector<PathPoint>& path, const PathSmoothing& s,
                                size_t* mostHeld) {
    StreamingSmoother smoother(s);
    std::vector<PathPoint> out;
    PathPoint p;
    for (const PathPoint& q : path) {
        smoother.push(q);
        // Draining after each push keeps finished points from piling up until the end, so the peak
        // read below belongs to streaming use.
        while (smoother.next(p)) {
            out.push_back(p);
        }
    }
    // The last points still wait for later frames that will not come; finish has to precede the
    // final drain, or the output would be shorter than the input.
    smoother.finish();
    while (smoother.next(p)) {
        out.push_back(p);
    }
    *mostHeld = smoother.mostHeld();
    return out;
}

struct WindowCase {
    // Becomes the suffix of the test's name, where gtest takes only letters, digits and
    // underscores.
    const char* name;
    double sigma;
    // A count of frames, or kLookaheadAll for a window not limited by latency.
    int lookahead;
};

class Smoothing : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Smoothing, PurePanPassesExactlyEvenAtTheClipsEnds) {
    const WindowCase& c = GetParam();
    const std::vector<PathPoint> path = pan(120, 0.7, -1.3, 0.002);
    size_t held = 0;
    // Both smoothers go through the same checks. The peak in held is not examined here; the next
    // test does that.
    for (const auto& out : {smoothPath(path, smoothing(c.sigma, c.lookahead)),
                            streamed(path, smoothing(c.sigma, c.lookahead), &held)}) {
        ASSERT_EQ(out.size(), path.size());
        for (size_t i = 0; i < path.size(); ++i) {
            EXPECT_NEAR(out[i].x, path[i].x, 1e-9) << i;
            EXPECT_NEAR(out[i].y, path[i].y, 1e-9) << i;
            EXPECT_NEAR(out[i].a, path[i].a, 1e-12) << i;
        }
    }
}

TEST_P(Smoothing, StreamingMatchesTheWholePathWithinItsWindow) {
    const WindowCase& c = GetParam();
    // Jitter is needed here: a pure pan passes unchanged through both smoothers and would hide a
    // difference between their windows. The fixed seed keeps the path repeatable.
    cv::RNG rng(12345);
    std::vector<PathPoint> path = pan(300, 0.5, 0.0, 0.0);
    for (PathPoint& p : path) {
        p.x += rng.gaussian(3.0);
        p.y += rng.gaussian(3.0);
        p.a += rng.gaussian(0.01);
    }
    const PathSmoothing s = smoothing(c.sigma, c.lookahead);
    size_t held = 0;
    const std::vector<PathPoint> a = smoothPath(path, s);
    const std::vector<PathPoint> b = streamed(path, s, &held);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].x, b[i].x, 1e-9) << i;
        EXPECT_NEAR(a[i].a, b[i].a, 1e-12) << i;
    }
    // Axis 0 speaks for all three because they share one sigma. The bound counts r frames before,
    // the frame itself and r after: a look-ahead of 5 allows a radius of at most 5, so at most 11
    // points held.
    const int r = windowRadius(s, 0);
    EXPECT_LE(held, static_cast<size_t>(2 * r + 1));
    if (c.lookahead != kLookaheadAll) {
        EXPECT_LE(r, c.lookahead);
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, Smoothing,
                         ::testing::Values(WindowCase{"short_window", 24.0, 5},
                                           WindowCase{"window_of_30", 24.0, 30},
                                           WindowCase{"whole_clip", 24.0, kLookaheadAll},
                                           WindowCase{"light_smoothing", 9.0, kLookaheadAll}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                             return std::string(info.param.name);
                         });

// White jitter of 2 px on a pan: the smoothed path stays within 0.5 px RMS of the pan and its
// frame-to-frame change keeps the pan's speed.
TEST(SmoothingPath, PanWithWhiteJitterComesBackCloseToThePan) {
    cv::RNG rng(777);
    const std::vector<PathPoint> truth = pan(300, 0.7, 0.0, 0.0);
    std::vector<PathPoint> shaky = truth;
    for (PathPoint& p : shaky) {
        p.x += rng.gaussian(2.0);
        p.y += rng.gaussian(2.0);
    }
    const std::vector<PathPoint> out = smoothPath(shaky, smoothing(24.0, kLookaheadAll));
    double sq = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        sq += std::pow(out[i].x - truth[i].x, 2) + std::pow(out[i].y - truth[i].y, 2);
    }
    // The sum takes in both axes, so the limit is on the distance in the plane. Left unsmoothed, 2
    // px of jitter on each axis would give about the square root of 8, or 2.8 px.
    EXPECT_LT(std::sqrt(sq / static_cast<double>(out.size())), 0.5);
    // Frames 50 and 250 lie well inside the clip, so what happens at its ends does not enter the
    // speed.
    const double speed = (out[250].x - out[50].x) / 200.0;
    EXPECT_NEAR(speed, 0.7, 0.035);  // at least 95 % of the pan
}

// A step in the middle is followed without overshoot, and reached three deviations after it.
TEST(SmoothingPath, StepIsFollowedWithoutOvershoot) {
    // The points start out as zeros, so frames 0 to 99 stand at the origin and the step falls
    // between frames 99 and 100.
    std::vector<PathPoint> path(200);
    for (size_t i = 100; i < path.size(); ++i) {
        path[i] = {10.0, -10.0, 0.1};
    }
    const std::vector<PathPoint> out = smoothPath(path, smoothing(12.0, kLookaheadAll));
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_GE(out[i].x, -1e-9) << i;
        EXPECT_LE(out[i].x, 10.0 + 1e-9) << i;
        // y steps downwards, so its bounds are those of x mirrored: 0 above and -10 below.
        EXPECT_LE(out[i].y, 1e-9) << i;
        EXPECT_GE(out[i].y, -10.0 - 1e-9) << i;
        if (i > 0) {
            EXPECT_GE(out[i].x, out[i - 1].x - 1e-9) << "monotone at " << i;
        }
    }
    // Frames 140 and 60 are 40 frames from the step, a little over three deviations of 12, so
    // hardly any weight reaches across it.
    EXPECT_NEAR(out[140].x, 10.0, 0.01);
    EXPECT_NEAR(out[60].x, 0.0, 0.01);
    // Equal weights on both sides make the two frames next to the step mirror each other: what one
    // has already gained of the 10 px, the other still lacks.
    EXPECT_NEAR(out[99].x + out[100].x, 10.0, 1e-6) << "symmetric about the step";
}

TEST(SmoothingPath, LockedAxisHoldsTheFirstView) {
    const std::vector<PathPoint> path = pan(50, 1.0, 2.0, 0.01);
    PathSmoothing s = smoothing(24.0, 10);
    // Only y is locked. x keeps its sigma of 24, which shows that the lock does not spill over to
    // another axis.
    s.sigma[1] = sigmaForCoefficient(1.0);
    const std::vector<PathPoint> out = smoothPath(path, s);
    for (size_t i = 0; i < out.size(); ++i) {
        // The held value is the first point's own y, here -7 and not 0, and it is compared exactly
        // because no averaging may touch it.
        EXPECT_EQ(out[i].y, path[0].y);
        EXPECT_NEAR(out[i].x, path[i].x, 1e-9);
    }
    EXPECT_NEAR(sigmaForCoefficient(0.96), 24.0, 1e-9);
    // Coefficient 0 is no request for zero smoothing: it gets the same 24 frames as 0.96.
    EXPECT_NEAR(sigmaForCoefficient(0.0), 24.0, 1e-9);
}

// The corridor holds: no smoothed point further from the path than the margin, and the crop's
// least zoom of every frame then stays within the fixed crop's zoom.
TEST(SmoothingPath, CorridorKeepsThePathWithinTheCropsRoom) {
    cv::RNG rng(4);
    std::vector<PathPoint> path = pan(200, 0.7, 0.0, 0.0);
    double x = 0.0;
    double y = 0.0;
    for (PathPoint& p : path) {
        // The factors satisfy 0.36 + 0.64 = 1, so the correlated shake settles at the 4 px
        // deviation of the noise that feeds it.
        x = 0.6 * x + 0.8 * rng.gaussian(4.0);
        y = 0.6 * y + 0.8 * rng.gaussian(4.0);
        p.x += x;
        p.y += y;
        p.a += rng.gaussian(0.005);
    }
    const int w = 480;
    const int h = 270;
    // The result is a PathPoint used as a limit per axis, not as a position.
    const PathPoint m = cropMargin(kFixedCropZoom, w, h, true);
    const std::vector<PathPoint> out = smoothPathWithin(path, smoothing(24.0, kLookaheadAll), m);
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_LE(std::fabs(out[i].x - path[i].x), m.x + 1e-9) << i;
        ASSERT_LE(std::fabs(out[i].y - path[i].y), m.y + 1e-9) << i;
        ASSERT_LE(std::fabs(out[i].a - path[i].a), m.a + 1e-12) << i;
        // Similarity takes the angle first and then the shifts, while PathPoint has the angle
        // last. Smoothed minus measured is the compensation that the warp would apply.
        const Similarity s{out[i].a - path[i].a, out[i].x - path[i].x, out[i].y - path[i].y};
        // The margins were checked one axis at a time; this checks that shift and turn together
        // still fit the fixed zoom.
        EXPECT_LE(leastZoom(s, w, h), kFixedCropZoom) << i;
    }
}

// The replica of the library's exponential path gives the library's own compensation, and runs
// backwards from it: a stabiliser locked at 1 measures the path, one at 0.9 (or adaptive)
// compensates it.
class ZeroLatency : public ::testing::TestWithParam<float> {};

TEST_P(ZeroLatency, ReplicaMatchesTheLibraryBothWays) {
    const float coeff = GetParam();
    const int w = 160;
    const int h = 120;
    cv::RNG rng(12345);
    // The 40 spare pixels leave 20 on each side. The view moves by at most 8 across and 6 down, so
    // ox stays within 12 to 28 and the crop never leaves the picture.
    cv::Mat world(h + 40, w + 40, CV_8UC1);
    rng.fill(world, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(world, world, cv::Size(0, 0), 2.0);
    qv::quell::JitterquellOpenCv locked;
    qv::quell::JitterquellOpenCv live;
    // Both stabilisers see the same frames and differ only in their coefficients, so their offsets
    // can be compared frame by frame.
    for (auto* s : {&locked, &live}) {
        s->setParam(qv::quell::TYPE, 1.0f);
        const float c = s == &locked ? 1.0f : coeff;
        s->setParam(qv::quell::X_FILTER_COEFF, c);
        s->setParam(qv::quell::Y_FILTER_COEFF, c);
        s->setParam(qv::quell::A_FILTER_COEFF, c);
    }
    std::vector<PathPoint> path;
    std::vector<PathPoint> liveOffsets;
    qv::quell::Frame src(w, h, qv::quell::GRAY);
    qv::quell::Frame dst;
    for (int i = 0; i < 40; ++i) {
        // Whole-pixel positions let the view be cut out without interpolation.
        const int ox = 20 + static_cast<int>(std::lround(8.0 * std::sin(i * 0.7)));
        const int oy = 20 + static_cast<int>(std::lround(6.0 * std::cos(i * 0.5)));
        // view is a header over the frame's own memory. Its size and type match the crop, so
        // copyTo writes into src and does not allocate a new buffer.
        cv::Mat view(h, w, CV_8UC1, src.data);
        world(cv::Rect(ox, oy, w, h)).copyTo(view);
        float dx = 0.0f;
        float dy = 0.0f;
        float da = 0.0f;
        ASSERT_TRUE(locked.stabilise(src, dst));
        locked.getOffsets(dx, dy, da);
        // Each point builds on the one before, with null for the first frame. The pointer into
        // path is used before push_back runs, so a reallocation cannot leave it dangling.
        path.push_back(pathFromLockedOffsets(dx, dy, da, path.empty() ? nullptr : &path.back()));
        ASSERT_TRUE(live.stabilise(src, dst));
        live.getOffsets(dx, dy, da);
        liveOffsets.push_back({dx, dy, da});
    }
    const std::vector<PathPoint> smooth = zeroLatencyPath(path, coeff, coeff, coeff);
    const std::vector<PathPoint> recovered = pathFromLiveOffsets(liveOffsets, coeff, coeff, coeff);
    double moved = 0.0;
    for (size_t i = 0; i < path.size(); ++i) {
        // Smoothed minus measured must equal the live offset. The tolerance leaves room for
        // offsets that the library hands out as floats.
        EXPECT_NEAR(smooth[i].x - path[i].x, liveOffsets[i].x, 1e-3) << i;
        EXPECT_NEAR(smooth[i].y - path[i].y, liveOffsets[i].y, 1e-3) << i;
        EXPECT_NEAR(recovered[i].x, path[i].x, 1e-3) << i;
        EXPECT_NEAR(recovered[i].y, path[i].y, 1e-3) << i;
        moved += std::fabs(liveOffsets[i].x);
    }
    // Without motion every comparison above would hold with zeros, so the test also demands a
    // total of more than 10 px of compensation.
    EXPECT_GT(moved, 10.0) << "the clip moves";
}

INSTANTIATE_TEST_SUITE_P(Coefficients, ZeroLatency, ::testing::Values(0.9f, 0.0f));

struct CompensationCase {
    const char* name;
    // The order is angle, shift along x, shift along y.
    Similarity applied;
};

class CropCorners : public ::testing::TestWithParam<CompensationCase> {};

// The least zoom covers all four corners, and a slightly smaller one does not; the picture
// warped with it has no pixel left at the cleared border.
TEST_P(CropCorners, LeastZoomCoversEveryCornerAndNoLess) {
    const Similarity& s = GetParam().applied;
    const int w = 320;
    const int h = 180;
    const double z = leastZoom(s, w, h);
    ASSERT_GE(z, 1.0);
    ASSERT_LT(z, kMostZoom);
    EXPECT_TRUE(zoomCovers(s, z, w, h));
    // A case that needs no zoom has no smaller one to refuse, so it is left out.
    if (z > 1.0005) {
        EXPECT_FALSE(zoomCovers(s, z - 0.001, w, h));
    }
    for (const qv::quell::Fourcc f : {qv::quell::GRAY, qv::quell::YUV24, qv::quell::NV12}) {
        qv::quell::Frame src(w, h, f);
        // Fills every plane with the same bright value, so a dark pixel in the result can only
        // come from the border.
        std::memset(src.data, 200, src.size);
        CorrectionWarp warp(w, h, f, 2, false);
        // The whole-pixel formats move by the whole part, as the library's shift.
        const Similarity moved =
            warpsWithSubpixels(f, 2) ? s : Similarity{0.0, std::trunc(s.tx), std::trunc(s.ty)};
        // z belongs to the full compensation. Where the turn and the fractions are dropped, the
        // need changes: a shift of 7.4 becomes 7, so the zoom is worked out again for what is
        // really applied.
        const double zoom = leastZoom(moved, w, h);
        cv::Mat bgr;
        EXPECT_EQ(warp.apply(src, moved, zoom, bgr), 0) << formatName(f);
        cv::Mat gray;
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        EXPECT_EQ(cv::countNonZero(gray < 100), 0) << formatName(f) << " shows cleared border";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CropCorners,
    ::testing::Values(CompensationCase{"none", {0.0, 0.0, 0.0}},
                      CompensationCase{"right", {0.0, 7.4, 0.0}},
                      CompensationCase{"up_left", {0.0, -5.0, -9.6}},
                      CompensationCase{"down", {0.0, 0.0, 12.0}},
                      CompensationCase{"turned_about_the_first_pixel", {0.02, 0.0, 0.0}},
                      CompensationCase{"turned_back_and_moved", {-0.015, 3.0, -4.0}},
                      CompensationCase{"large", {0.05, -30.0, 20.0}}),
    [](const ::testing::TestParamInfo<CompensationCase>& info) {
        return std::string(info.param.name);
    });

TEST(Crop, AdaptiveZoomIsNeverBelowTheFramesNeedAndChangesSmoothly) {
    // Isolated peaks among frames that need no zoom: followed directly, frame 40 would jump by
    // 0.08, four times the step allowed below.
    std::vector<double> least(120, 1.0);
    least[40] = 1.08;
    least[41] = 1.02;
    least[90] = 1.04;
    const std::vector<double> z = adaptiveZooms(least, 10);
    double largestStep = 0.0;
    for (size_t i = 0; i < z.size(); ++i) {
        EXPECT_GE(z[i], least[i]) << i;
        if (i > 0) {
            largestStep = std::max(largestStep, std::fabs(z[i] - z[i - 1]));
        }
    }
    EXPECT_LT(largestStep, 0.02);
    // One zoom for the whole clip has to serve its most demanding frame, so it is the largest
    // entry.
    EXPECT_DOUBLE_EQ(fixedZoom(least), 1.08);
    // Frame 0 is 40 frames from the nearest peak, beyond the reach of the smoothing, and must not
    // be zoomed.
    EXPECT_DOUBLE_EQ(z[0], 1.0);
}

TEST(FrameQueueTest, HoldsAtMostItsCapacity) {
    FrameQueue q(3);
    const cv::Mat a(4, 4, CV_8UC3, cv::Scalar::all(1));
    for (int i = 0; i < 3; ++i) {
        // The pixel value serves as the frame's number: 1, 2, 3.
        EXPECT_TRUE(q.push(a * (i + 1)));
    }
    // A full queue refuses the new frame and does not drop the oldest, so the front is still
    // number 1.
    EXPECT_FALSE(q.push(a));
    EXPECT_EQ(q.front().at<cv::Vec3b>(0, 0)[0], 1);
    q.pop();
    EXPECT_TRUE(q.push(a * 9));
    // Number 2 comes before the 9 just pushed, so frames leave in the order they came.
    EXPECT_EQ(q.front().at<cv::Vec3b>(0, 0)[0], 2);
    EXPECT_EQ(q.mostHeld(), 3u);
}

}  // namespace

#else

// Stands in when the tools are not built, so the run reports a skip with its reason and the tests
// do not vanish silently.
TEST(Lookahead, NeedsTheTools) {
    GTEST_SKIP() << "the tools are not built (JQ_BUILD_TOOLS=OFF)";
}

#endif
