// The crop of a look-ahead: how the library moves each format, the least zoom that covers every
// corner, the fixed and adaptive plans over a table of paths (every frame covered, the largest
// zoom kept, the path pulled in and reported where that limit binds, the adaptive zoom's rate
// and no reversal), the stream's crop, and pictures too small for any crop refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "CropPlan.h"
#include "LookaheadPath.h"

using namespace qv::quell;

namespace {

struct RuleCase {
    const char* name;
    MotionRule rule;
    bool subpixels;
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, SayWhichFormatsAreWarped) {
    EXPECT_EQ(movesWithSubpixels(GetParam().rule), GetParam().subpixels);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Rules,
    ::testing::Values(RuleCase{"gray_type2", {GRAY, 2, false, false}, true},
                      RuleCase{"yuv24_type2", {YUV24, 2, false, false}, true},
                      RuleCase{"bgr24_type1", {BGR24, 1, false, false}, false},
                      RuleCase{"rgb24_type1_constant_rotation", {RGB24, 1, true, false}, true},
                      RuleCase{"gray_type0", {GRAY, 0, false, false}, false},
                      RuleCase{"nv12_type2", {NV12, 2, false, false}, false},
                      RuleCase{"nv12_type2_planar_warp", {NV12, 2, false, true}, true},
                      RuleCase{"yuyv_type1_planar_warp", {YUYV, 1, false, true}, false},
                      RuleCase{"yv12_constant_rotation_planar_warp", {YV12, 0, true, true}, true},
                      RuleCase{"h264_type2_planar_warp", {H264, 2, false, true}, false},
                      RuleCase{
                          "unknown", {static_cast<Fourcc>(0x12345678), 2, false, true}, false}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(AppliedMotion, FollowsTheLibrarysMoves) {
    const uint32_t w = 64;
    const uint32_t h = 48;
    // Warped: the compensation itself.
    PictureMotion m = appliedMotion({2.7, -1.2, 0.01}, {YUV24, 2, false, false}, w, h);
    EXPECT_EQ(m.tx, 2.7);
    EXPECT_EQ(m.ty, -1.2);
    EXPECT_EQ(m.angle, 0.01);
    // Whole pixels: truncated toward zero, no turn.
    m = appliedMotion({2.7, -1.2, 0.01}, {YUV24, 1, false, false}, w, h);
    EXPECT_EQ(m.tx, 2.0);
    EXPECT_EQ(m.ty, -1.0);
    EXPECT_EQ(m.angle, 0.0);
    // Where pixels share chroma, aligned away from zero after the truncation.
    m = appliedMotion({1.5, -1.2, 0.01}, {NV12, 2, false, false}, w, h);
    EXPECT_EQ(m.tx, 2.0);
    EXPECT_EQ(m.ty, -2.0);
    m = appliedMotion({-3.9, 0.0, 0.0}, {YUYV, 2, false, false}, w, h);
    EXPECT_EQ(m.tx, -4.0);
    EXPECT_EQ(m.ty, 0.0);
    // Half the picture or more is refused: the library copies the frame.
    m = appliedMotion({32.0, 0.0, 0.0}, {GRAY, 1, false, false}, w, h);
    EXPECT_EQ(m.tx, 0.0);
    m = appliedMotion({31.9, 23.5, 0.0}, {GRAY, 1, false, false}, w, h);
    EXPECT_EQ(m.tx, 31.0);
    EXPECT_EQ(m.ty, 23.0);
    m = appliedMotion({std::nan(""), 1.0, 0.0}, {GRAY, 1, false, false}, w, h);
    EXPECT_EQ(m.tx, 0.0);
    EXPECT_EQ(m.ty, 0.0);
    // A compressed format is never moved.
    m = appliedMotion({5.0, 5.0, 0.1}, {JPEG, 2, false, true}, w, h);
    EXPECT_EQ(m.tx, 0.0);
    EXPECT_EQ(m.angle, 0.0);
}

struct MotionCase {
    const char* name;
    PictureMotion motion;
};

void PrintTo(const MotionCase& c, std::ostream* os) {
    *os << c.name;
}

class LeastZoom : public ::testing::TestWithParam<MotionCase> {};

// The least zoom covers all four corners and a slightly smaller one does not.
TEST_P(LeastZoom, CoversEveryCornerAndNoLess) {
    const PictureMotion& m = GetParam().motion;
    for (const auto& size : {std::make_pair(320u, 180u), std::make_pair(33u, 17u)}) {
        const double z = leastZoom(m, size.first, size.second);
        ASSERT_GE(z, 1.0);
        ASSERT_LT(z, 4.0);
        EXPECT_TRUE(zoomCovers(m, z, size.first, size.second));
        EXPECT_FALSE(zoomCovers(m, z - 0.001, size.first, size.second));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Motions, LeastZoom,
    ::testing::Values(MotionCase{"right", {0.0, 1.4, 0.0}},
                      MotionCase{"up_left", {0.0, -1.0, -0.6}}, MotionCase{"down", {0.0, 0.0, 1.2}},
                      MotionCase{"turned_about_the_first_pixel", {0.02, 0.0, 0.0}},
                      MotionCase{"turned_back_and_moved", {-0.015, 1.0, -1.0}},
                      MotionCase{"sub_pixel", {0.0, 0.25, -0.125}}),
    [](const ::testing::TestParamInfo<MotionCase>& info) { return std::string(info.param.name); });

TEST(LeastZoomEdges, NoMotionNeedsNoneAndSomeMotionsNeedTooMuch) {
    EXPECT_EQ(leastZoom({}, 64, 48), 1.0);
    EXPECT_TRUE(zoomCovers({}, 1.0, 64, 48));
    EXPECT_EQ(leastZoom({0.0, 40.0, 0.0}, 64, 48), kNoZoomCovers);  // the middle comes from outside
    EXPECT_EQ(leastZoom({0.0, 0.5, 0.0}, 1, 48), kNoZoomCovers);    // one column: nothing to sample
    EXPECT_EQ(leastZoom({std::nan(""), 0.0, 0.0}, 64, 48), kNoZoomCovers);
    EXPECT_FALSE(zoomCovers({0.0, std::nan(""), 0.0}, 1.2, 64, 48));
}

// Every frame of a plan is covered by its zoom, under the largest zoom.
void expectCovered(const CropPlan& plan, const std::vector<SmoothedFrame>& frames,
                   const CropSettings& s) {
    ASSERT_EQ(plan.compensation.size(), frames.size());
    ASSERT_EQ(plan.zoom.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const PathPoint c = plan.compensation[i];
        const PictureMotion m =
            appliedMotion({c.x + s.constant.x, c.y + s.constant.y, c.a + s.constant.a}, s.rule,
                          s.width, s.height);
        ASSERT_TRUE(zoomCovers(m, plan.zoom[i], s.width, s.height))
            << i << " zoom " << plan.zoom[i];
        ASSERT_LE(plan.zoom[i], s.largestZoom) << i;
        ASSERT_GE(plan.zoom[i], 1.0) << i;
    }
}

// The adaptive zoom changes by at most kAdaptiveZoomRate of itself a frame, and never turns
// from rising to falling (or back) within kAdaptiveNoReversalFrames frames.
void expectSmoothZoom(const std::vector<double>& zoom) {
    int direction = 0;
    long long lastChange = -1000000;
    for (size_t i = 1; i < zoom.size(); ++i) {
        const double change = zoom[i] - zoom[i - 1];
        ASSERT_LE(std::fabs(change), kAdaptiveZoomRate * zoom[i - 1] * (1.0 + 1e-12)) << i;
        if (change == 0.0) {
            continue;
        }
        const int now = change > 0.0 ? 1 : -1;
        if (direction != 0 && now != direction) {
            ASSERT_GE(static_cast<long long>(i) - lastChange, kAdaptiveNoReversalFrames)
                << "reversal at " << i;
        }
        direction = now;
        lastChange = static_cast<long long>(i);
    }
}

struct PathCase {
    const char* name;
    double shake;  // px; the angle shakes by shake / 400 rad
    double rho;
    double pan;
    MotionRule rule;
    PathPoint constant;
};

std::vector<SmoothedFrame> smoothedPath(const PathCase& c, int frames) {
    cv::RNG rng(2024);
    std::vector<PathPoint> path;
    double x = 0.0;
    double y = 0.0;
    double a = 0.0;
    const double gain = std::sqrt(1.0 - c.rho * c.rho);
    for (int i = 0; i < frames; ++i) {
        x = c.rho * x + gain * rng.gaussian(c.shake);
        y = c.rho * y + gain * rng.gaussian(c.shake);
        a = c.rho * a + gain * rng.gaussian(c.shake / 400.0);
        path.push_back({c.pan * i + x, y, a});
        // A sudden jump now and then, which the smoothing cannot follow.
        if (i % 97 == 50) {
            path.back().x += 3.0 * c.shake;
        }
    }
    return smoothWholeClip(motionsOfPath(path), {0.96f, 0.96f, 0.96f});
}

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class Plans : public ::testing::TestWithParam<PathCase> {};

// With room to spare, both crops leave the smoothed path as it is and cover every frame.
TEST_P(Plans, CoverEveryFrameWithinTheLargestZoom) {
    const PathCase& c = GetParam();
    const std::vector<SmoothedFrame> frames = smoothedPath(c, 400);
    for (const CropMode mode : {CropMode::Fixed, CropMode::Adaptive}) {
        CropSettings s;
        s.mode = mode;
        s.largestZoom = 1.5;
        s.width = 320;
        s.height = 180;
        s.rule = c.rule;
        s.constant = c.constant;
        const CropPlan plan = planCrop(frames, s);
        ASSERT_EQ(plan.status, CropStatus::Planned);
        expectCovered(plan, frames, s);
        EXPECT_EQ(plan.framesPulled, 0);
        EXPECT_EQ(plan.shakeLeft, plan.shakeLeftSmoothed);
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(plan.compensation[i].x, frames[i].compensation.x) << i;
        }
        if (mode == CropMode::Fixed) {
            for (double z : plan.zoom) {
                ASSERT_EQ(z, plan.zoom.front());
            }
            EXPECT_NEAR(plan.zoom.front(), plan.largestLeastZoom, 1e-3);
        } else {
            expectSmoothZoom(plan.zoom);
            EXPECT_LE(*std::max_element(plan.zoom.begin(), plan.zoom.end()),
                      plan.largestLeastZoom + 1e-9);
        }
    }
}

// Where the largest zoom binds, the path is pulled in: every frame covered by at most that
// zoom, the frames pulled counted, and the shake that leaves reported (more than before).
TEST_P(Plans, LargestZoomBindingPullsThePathAndSaysSo) {
    const PathCase& c = GetParam();
    const std::vector<SmoothedFrame> frames = smoothedPath(c, 400);
    for (const CropMode mode : {CropMode::Fixed, CropMode::Adaptive}) {
        CropSettings s;
        s.mode = mode;
        s.width = 320;
        s.height = 180;
        s.rule = c.rule;
        s.constant = c.constant;
        s.largestZoom = 1.5;
        const double needed = planCrop(frames, s).largestLeastZoom;
        ASSERT_GT(needed, 1.01);
        s.largestZoom = 1.0 + 0.5 * (needed - 1.0);
        const CropPlan plan = planCrop(frames, s);
        ASSERT_EQ(plan.status, CropStatus::Planned);
        expectCovered(plan, frames, s);
        EXPECT_GT(plan.framesPulled, 0);
        EXPECT_GT(plan.shakeLeft, plan.shakeLeftSmoothed);
        EXPECT_EQ(plan.largestLeastZoom, needed);
        if (mode == CropMode::Adaptive) {
            expectSmoothZoom(plan.zoom);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Plans,
    ::testing::Values(
        PathCase{"quick_yuv24_type2", 4.0, 0.6, 0.0, {YUV24, 2, false, false}, {}},
        PathCase{"handheld_pan_gray_type2", 4.0, 0.95, 0.7, {GRAY, 2, false, false}, {}},
        PathCase{"quick_nv12_type2", 4.0, 0.6, 0.0, {NV12, 2, false, false}, {}},
        PathCase{"handheld_yuyv_type1_constant",
                 3.0,
                 0.95,
                 0.0,
                 {YUYV, 1, false, false},
                 {2.0, -1.0, 0.0}},
        PathCase{"quick_nv21_planar_warp", 4.0, 0.6, 0.3, {NV21, 2, false, true}, {}},
        PathCase{"large_shake_bgr24_type1", 9.0, 0.8, 0.0, {BGR24, 1, false, false}, {}}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// A zoom need that rises and falls quickly is met early, held, and let go slowly.
TEST(AdaptiveZoom, RisesBeforeTheNeedAndNeverPumps) {
    std::vector<SmoothedFrame> frames(300);
    for (size_t i = 0; i < frames.size(); ++i) {
        // Bursts of motion every 20 frames: the zoom must not follow each of them down and up.
        const double x = (i % 20 < 3) ? 6.0 : 0.5;
        frames[i].compensation = {x, 0.0, 0.0};
    }
    CropSettings s;
    s.mode = CropMode::Adaptive;
    s.width = 160;
    s.height = 90;
    s.rule = {GRAY, 2, false, false};
    const CropPlan plan = planCrop(frames, s);
    ASSERT_EQ(plan.status, CropStatus::Planned);
    expectCovered(plan, frames, s);
    expectSmoothZoom(plan.zoom);
    // The bursts are 20 frames apart: the zoom stays up between them.
    const double top = plan.zoom[150];
    for (size_t i = 60; i < 240; ++i) {
        EXPECT_EQ(plan.zoom[i], top) << i;
    }
}

// Frames that need no zoom (unmoved, or moved so far that the library refuses the shift and
// copies them) get exactly 1: a hair above it would sample outside the picture's edge (the fuzz
// target's second finding).
TEST(AdaptiveZoom, FramesThatNeedNoZoomGetExactlyOne) {
    std::vector<SmoothedFrame> frames(40);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].compensation =
            i % 2 == 0 ? PathPoint{1.0, 1.0, 0.0} : PathPoint{66.0, -695.0, 0.5};
    }
    CropSettings s;
    s.mode = CropMode::Adaptive;
    s.width = 1261;
    s.height = 1261;
    s.rule = {YU12, 0, false, true};
    s.constant = {-1.0, -1.0, 0.0};
    const CropPlan plan = planCrop(frames, s);
    ASSERT_EQ(plan.status, CropStatus::Planned);
    for (double z : plan.zoom) {
        EXPECT_EQ(z, 1.0);
    }
    expectCovered(plan, frames, s);
}

struct SizeCase {
    uint32_t width;
    uint32_t height;
    double largest;
    CropStatus status;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " largest zoom " << c.largest;
}

class Sizes : public ::testing::TestWithParam<SizeCase> {};

// A picture whose edge the largest zoom cannot bring inside the source even at rest is
// refused (a 1-pixel-high or -wide picture always), and so is a largest zoom below 1.
TEST_P(Sizes, TooSmallForTheCropIsRefused) {
    const SizeCase& c = GetParam();
    std::vector<SmoothedFrame> frames(10);
    for (SmoothedFrame& f : frames) {
        f.compensation = {0.3, 0.3, 0.0};
    }
    CropSettings s;
    s.mode = CropMode::Fixed;
    s.largestZoom = c.largest;
    s.width = c.width;
    s.height = c.height;
    s.rule = {GRAY, 2, false, false};
    const CropPlan plan = planCrop(frames, s);
    EXPECT_EQ(plan.status, c.status) << cropStatusText(plan.status);
    const StreamCrop stream(s);
    EXPECT_EQ(stream.status(), c.status);
    if (c.status != CropStatus::Planned) {
        for (double z : plan.zoom) {
            EXPECT_EQ(z, 1.0);
        }
        EXPECT_EQ(stream.zoom(), 1.0);
        EXPECT_NE(std::string(cropStatusText(plan.status))
                      .find(c.status == CropStatus::PictureTooSmall ? "too small" : "at least 1"),
                  std::string::npos);
    } else {
        expectCovered(plan, frames, s);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, Sizes,
                         ::testing::Values(SizeCase{1, 48, 4.0, CropStatus::PictureTooSmall},
                                           SizeCase{64, 1, 4.0, CropStatus::PictureTooSmall},
                                           SizeCase{3, 48, 1.05, CropStatus::PictureTooSmall},
                                           SizeCase{2, 2, 1.2, CropStatus::Planned},
                                           SizeCase{64, 48, 1.2, CropStatus::Planned},
                                           SizeCase{64, 48, 0.9, CropStatus::BadLargestZoom},
                                           SizeCase{64, 48,
                                                    std::numeric_limits<double>::quiet_NaN(),
                                                    CropStatus::BadLargestZoom}));

// On a stream the zoom is the largest zoom throughout: a compensation that fits stays, one
// that needs more is brought in until the zoom covers it.
TEST(StreamCropTest, HoldsEachCompensationWithinTheZoom) {
    CropSettings s;
    s.mode = CropMode::Fixed;
    s.largestZoom = 1.1;
    s.width = 320;
    s.height = 180;
    s.rule = {YUV24, 2, false, false};
    const StreamCrop crop(s);
    ASSERT_EQ(crop.status(), CropStatus::Planned);
    EXPECT_EQ(crop.zoom(), 1.1);
    PathPoint fits{3.0, -2.0, 0.002};
    EXPECT_FALSE(crop.hold(fits));
    EXPECT_EQ(fits.x, 3.0);
    PathPoint large{30.0, -20.0, 0.05};
    EXPECT_TRUE(crop.hold(large));
    EXPECT_TRUE(
        zoomCovers(appliedMotion(large, s.rule, s.width, s.height), 1.1, s.width, s.height));
    EXPECT_GT(large.x, 0.0);
    EXPECT_LT(large.x, 30.0);
    s.mode = CropMode::None;
    PathPoint untouched{30.0, -20.0, 0.05};
    EXPECT_FALSE(StreamCrop(s).hold(untouched));
    EXPECT_EQ(StreamCrop(s).zoom(), 1.0);
}

TEST(PathShake, MeasuresTheMiddlesMotionLessThePan) {
    std::vector<PathPoint> pan;
    for (int i = 0; i < 50; ++i) {
        pan.push_back({0.7 * i, -0.2 * i, 0.0});
    }
    EXPECT_NEAR(pathShake(pan, 320, 180), 0.0, 1e-12);
    std::vector<PathPoint> zigzag;
    for (int i = 0; i < 51; ++i) {
        zigzag.push_back({i % 2 == 0 ? 0.0 : 1.0, 0.0, 0.0});
    }
    EXPECT_NEAR(pathShake(zigzag, 320, 180), 1.0, 1e-12);
    // A turn about the first pixel moves the middle by about the angle times its distance.
    std::vector<PathPoint> turn{{0.0, 0.0, 0.0}, {0.0, 0.0, 0.001}, {0.0, 0.0, 0.0}};
    EXPECT_NEAR(pathShake(turn, 201, 101), 0.001 * std::hypot(100.0, 50.0), 1e-4);
    EXPECT_EQ(pathShake({}, 320, 180), 0.0);
}

}  // namespace
