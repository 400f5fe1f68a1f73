// The tracker on every instruction-set path against cv::calcOpticalFlowPyrLK: every position
// bit and status.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FeatureTracking.h"
#include "SimdLevels.h"
#include "TestSupport.h"

namespace qv {
namespace quell {
namespace {

struct Motion {
    const char* name;
    double dx, dy;  // shift, pixels
    double angle;   // radians, about the image centre
    double zoom;    // scale about the image centre
};

struct Scene {
    const char* name;
    double sigma;  // blur of the noise: small is busy texture, large is smooth
    double gain;   // contrast around mid gray; above 1 saturates into hard edges
};

cv::Mat makeScene(const Scene& scene, int rows, int cols, uint64_t seed) {
    cv::Mat base = blurredNoise(rows, cols, CV_8UC1, seed, scene.sigma);
    cv::Mat out;
    base.convertTo(out, CV_8UC1, scene.gain, 127.5 * (1.0 - scene.gain));
    return out;
}

cv::Mat moved(const cv::Mat& image, const Motion& m) {
    const cv::Point2f centre(image.cols * 0.5f, image.rows * 0.5f);
    cv::Mat a = cv::getRotationMatrix2D(centre, m.angle * 180.0 / CV_PI, m.zoom);
    a.at<double>(0, 2) += m.dx;
    a.at<double>(1, 2) += m.dy;
    cv::Mat out;
    cv::warpAffine(image, out, a, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    return out;
}

// Points on a jittered grid that reaches past every border, plus points far outside. Every
// other point lies on a whole pixel, as detected features do: its windows on the first level
// (and on a coarser level, where its coordinates halve to whole pixels) take no interpolation.
std::vector<cv::Point2f> gridPoints(int rows, int cols, uint64_t seed) {
    cv::RNG rng(seed);
    std::vector<cv::Point2f> points;
    bool whole = false;
    for (int y = -15; y < rows + 15; y += 9) {
        for (int x = -15; x < cols + 15; x += 11) {
            float px = static_cast<float>(x + rng.uniform(0.0, 3.0));
            float py = static_cast<float>(y + rng.uniform(0.0, 3.0));
            if (whole) {
                px = std::floor(px);
                py = std::floor(py);
            }
            points.emplace_back(px, py);
            whole = !whole;
        }
    }
    points.emplace_back(-500.f, 10.f);
    points.emplace_back(10.f, static_cast<float>(rows + 400));
    return points;
}

struct Outcome {
    std::vector<cv::Point2f> points;
    std::vector<uint8_t> status;
};

void expectSame(const Outcome& fast, const Outcome& reference, const std::string& what) {
    ASSERT_EQ(fast.points.size(), reference.points.size()) << what;
    ASSERT_EQ(fast.status, reference.status) << what;
    for (size_t i = 0; i < fast.points.size(); ++i) {
        ASSERT_EQ(0, std::memcmp(&fast.points[i], &reference.points[i], sizeof(cv::Point2f)))
            << what << ": point " << i << " fast (" << fast.points[i].x << ", " << fast.points[i].y
            << ") reference (" << reference.points[i].x << ", " << reference.points[i].y << ")";
    }
}

// Tracks points with the current level's kernel and with cv::calcOpticalFlowPyrLK; true when
// the kernel took the call.
bool trackBoth(const std::vector<cv::Mat>& prevPyramid, const std::vector<cv::Mat>& nextPyramid,
               const std::vector<cv::Point2f>& points, Outcome& fast, Outcome& reference) {
    std::vector<float> error;
    const bool tracked =
        trackFeaturesFast(prevPyramid, nextPyramid, points, fast.points, fast.status);
    trackFeaturesReference(prevPyramid, nextPyramid, points, reference.points, reference.status,
                           error);
    return tracked;
}

class TrackerMatchesReference
    : public ::testing::TestWithParam<std::tuple<Scene, Motion, cv::Size, SimdLevel>> {};

// Tracks with trackFeatures on the forced level: at the AVX2 and AVX-512 levels the
// vectorised tracker must take the call, below them cv::calcOpticalFlowPyrLK.
void trackOnLevel(SimdLevel level, const std::vector<cv::Mat>& prevPyramid,
                  const std::vector<cv::Mat>& nextPyramid, const std::vector<cv::Point2f>& points,
                  Outcome& out) {
    if (level >= SimdLevel::Avx2) {
        ASSERT_TRUE(fastTrackerInUse()) << "the vectorised tracker is not used on this machine";
        ASSERT_TRUE(trackFeaturesFast(prevPyramid, nextPyramid, points, out.points, out.status));
    } else {
        EXPECT_FALSE(fastTrackerInUse());
        EXPECT_FALSE(trackFeaturesFast(prevPyramid, nextPyramid, points, out.points, out.status));
    }
    std::vector<float> error;
    trackFeatures(prevPyramid, nextPyramid, points, out.points, out.status, error);
}

TEST_P(TrackerMatchesReference, EveryBitOfEveryPoint) {
    JQ_FORCE_SIMD_LEVEL(std::get<3>(GetParam()));
    const Scene scene = std::get<0>(GetParam());
    const Motion motion = std::get<1>(GetParam());
    const cv::Size size = std::get<2>(GetParam());
    int tracked = 0;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        const cv::Mat previous = makeScene(scene, size.height, size.width, seed);
        const cv::Mat next = moved(previous, motion);
        std::vector<cv::Mat> prevPyramid, nextPyramid;
        buildTrackingPyramid(previous, prevPyramid);
        buildTrackingPyramid(next, nextPyramid);
        const std::vector<cv::Point2f> points = gridPoints(size.height, size.width, seed);

        Outcome fast, reference;
        std::vector<float> error;
        trackOnLevel(std::get<3>(GetParam()), prevPyramid, nextPyramid, points, fast);
        trackFeaturesReference(prevPyramid, nextPyramid, points, reference.points, reference.status,
                               error);
        expectSame(fast, reference, "seed " + std::to_string(seed));
        for (uint8_t s : fast.status) {
            tracked += s;
        }
    }
    // The table is only worth something if points are actually tracked.
    if (scene.gain > 0.0) {
        EXPECT_GT(tracked, 0);
    }
}

const Scene kScenes[] = {
    {"busy", 1.0, 1.0},    // fine texture: large products, sums replayed in order
    {"smooth", 4.0, 0.3},  // soft low-contrast texture: sums small enough to be exact
    {"hard", 2.0, 6.0},    // saturated blobs with hard edges: the largest derivatives
    {"flat", 3.0, 0.0},    // no texture: every point refused by the eigenvalue test
};

const Motion kMotions[] = {
    {"still", 0.0, 0.0, 0.0, 1.0},
    {"subpixel", 0.37, -0.81, 0.0, 1.0},
    {"shift", 6.3, 4.1, 0.0, 1.0},
    {"rotation", 1.2, -0.5, 0.03, 1.0},
    {"zoom", 0.0, 0.0, 0.0, 1.04},
    {"far", 40.0, -33.0, 0.0, 1.0},  // beyond the pyramid's reach: points get lost
};

INSTANTIATE_TEST_SUITE_P(
    Table, TrackerMatchesReference,
    ::testing::Combine(::testing::ValuesIn(kScenes), ::testing::ValuesIn(kMotions),
                       ::testing::Values(cv::Size(160, 120), cv::Size(333, 181)),
                       ::testing::ValuesIn(kSimdLevels)),
    [](const ::testing::TestParamInfo<TrackerMatchesReference::ParamType>& info) {
        const cv::Size size = std::get<2>(info.param);
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
               "_" + std::to_string(size.width) + "x" + std::to_string(size.height) + "_" +
               simdName(std::get<3>(info.param));
    });

// Pyramids smaller than the full four levels: the tracker uses the levels both have.
class SmallImages : public ::testing::TestWithParam<SimdLevel> {};

TEST_P(SmallImages, UseFewerLevels) {
    JQ_FORCE_SIMD_LEVEL(GetParam());
    for (const cv::Size size : {cv::Size(30, 30), cv::Size(64, 48), cv::Size(100, 45)}) {
        const cv::Mat previous = makeScene({"busy", 1.0, 1.0}, size.height, size.width, 7);
        const cv::Mat next = moved(previous, {"shift", 1.6, -0.7, 0.0, 1.0});
        std::vector<cv::Mat> prevPyramid, nextPyramid;
        buildTrackingPyramid(previous, prevPyramid);
        buildTrackingPyramid(next, nextPyramid);
        const std::vector<cv::Point2f> points = gridPoints(size.height, size.width, 3);
        Outcome fast, reference;
        std::vector<float> error;
        trackOnLevel(GetParam(), prevPyramid, nextPyramid, points, fast);
        trackFeaturesReference(prevPyramid, nextPyramid, points, reference.points, reference.status,
                               error);
        expectSame(fast, reference, std::to_string(size.width) + "x" + std::to_string(size.height));
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, SmallImages, ::testing::ValuesIn(kSimdLevels),
                         [](const ::testing::TestParamInfo<SimdLevel>& info) {
                             return simdName(info.param);
                         });

TEST(FeatureTracking, NoPointsGiveEmptyResults) {
    const cv::Mat image = makeScene({"busy", 1.0, 1.0}, 64, 64, 1);
    std::vector<cv::Mat> pyramid;
    buildTrackingPyramid(image, pyramid);
    std::vector<cv::Point2f> nextPoints{{1.f, 2.f}};
    std::vector<uint8_t> status{1};
    std::vector<float> error;
    trackFeatures(pyramid, pyramid, {}, nextPoints, status, error);
    EXPECT_TRUE(nextPoints.empty());
    EXPECT_TRUE(status.empty());
}

// A pyramid without the borders the tracker reads around each level is refused, untouched,
// so that the caller falls back to the library tracker.
TEST(FeatureTracking, PyramidWithoutBordersIsRefused) {
    const cv::Mat image = makeScene({"busy", 1.0, 1.0}, 64, 64, 1);
    std::vector<cv::Mat> bare;
    for (int level = 0; level < 2; ++level) {
        cv::Mat deriv(image.size(), CV_16SC2, cv::Scalar::all(0));
        bare.push_back(image.clone());
        bare.push_back(deriv);
    }
    std::vector<cv::Mat> good;
    buildTrackingPyramid(image, good);
    std::vector<cv::Point2f> nextPoints{{9.f, 9.f}};
    std::vector<uint8_t> status{7};
    EXPECT_FALSE(trackFeaturesAvx2(bare, good, {{10.f, 10.f}}, nextPoints, status));
    if (simdSupported(SimdLevel::Avx512)) {
        EXPECT_FALSE(trackFeaturesAvx512(bare, good, {{10.f, 10.f}}, nextPoints, status));
    }
    EXPECT_FALSE(trackFeaturesFast(bare, good, {{10.f, 10.f}}, nextPoints, status));
    EXPECT_FALSE(trackFeaturesFast(good, bare, {{10.f, 10.f}}, nextPoints, status));
    EXPECT_FALSE(
        trackFeaturesFast(good, std::vector<cv::Mat>(3), {{10.f, 10.f}}, nextPoints, status));
    EXPECT_EQ(nextPoints, std::vector<cv::Point2f>{cv::Point2f(9.f, 9.f)});
    EXPECT_EQ(status, std::vector<uint8_t>{7});
}

// The points of a level are shared out among OpenCV's threads: however many there are, and
// however the points fall to them, every point comes out as cv::calcOpticalFlowPyrLK gives it.
class ThreadCounts : public ::testing::TestWithParam<std::tuple<int, SimdLevel>> {};

TEST_P(ThreadCounts, GiveTheReferenceResults) {
    JQ_FORCE_SIMD_LEVEL(std::get<1>(GetParam()));
    const int threads = std::get<0>(GetParam());
    const int before = cv::getNumThreads();
    cv::setNumThreads(threads);
    const cv::Mat previous = makeScene({"busy", 1.0, 1.0}, 181, 333, 7);
    const cv::Mat next = moved(previous, {"rotation", 1.2, -0.5, 0.03, 1.0});
    std::vector<cv::Mat> prevPyramid, nextPyramid;
    buildTrackingPyramid(previous, prevPyramid);
    buildTrackingPyramid(next, nextPyramid);
    const std::vector<cv::Point2f> points = gridPoints(181, 333, 7);
    Outcome fast, reference;
    const bool tracked = trackBoth(prevPyramid, nextPyramid, points, fast, reference);
    cv::setNumThreads(before);
    ASSERT_TRUE(tracked);
    expectSame(fast, reference, std::to_string(threads) + " threads");
}

INSTANTIATE_TEST_SUITE_P(OpenCvThreads, ThreadCounts,
                         ::testing::Combine(::testing::Values(1, 2, 3, 8),
                                            ::testing::Values(SimdLevel::Avx2, SimdLevel::Avx512)),
                         [](const ::testing::TestParamInfo<ThreadCounts::ParamType>& info) {
                             return std::to_string(std::get<0>(info.param)) + "_" +
                                    simdName(std::get<1>(info.param));
                         });

// Points are tracked a few at a time, their iterations taken in turn: every count of points,
// with points lost before their first iteration, on the way and never among them, comes out
// as cv::calcOpticalFlowPyrLK gives it.
class GroupSizes : public ::testing::TestWithParam<SimdLevel> {};

TEST_P(GroupSizes, GiveTheReferenceResults) {
    JQ_FORCE_SIMD_LEVEL(GetParam());
    // One thread takes every point in one range; several would share the points out one by
    // one.
    const int before = cv::getNumThreads();
    cv::setNumThreads(1);
    const cv::Mat previous = makeScene({"busy", 1.0, 1.0}, 120, 160, 11);
    const cv::Mat next = moved(previous, {"shift", 2.3, -1.6, 0.0, 1.0});
    std::vector<cv::Mat> prevPyramid, nextPyramid;
    buildTrackingPyramid(previous, prevPyramid);
    buildTrackingPyramid(next, nextPyramid);
    // Inside, far outside (lost before its first iteration), and beyond the right edge, where
    // the shift carries the window out of the image.
    const std::vector<cv::Point2f> pool{{40.f, 30.f},  {-500.f, 10.f}, {80.5f, 60.25f},
                                        {168.f, 60.f}, {100.f, 45.f},  {30.f, 90.f},
                                        {10.f, 300.f}, {120.f, 100.f}, {169.f, 20.f}};
    for (size_t count = 1; count <= pool.size(); ++count) {
        const std::vector<cv::Point2f> points(pool.begin(), pool.begin() + count);
        Outcome fast, reference;
        EXPECT_TRUE(trackBoth(prevPyramid, nextPyramid, points, fast, reference));
        expectSame(fast, reference, std::to_string(count) + " points");
        if (count == pool.size()) {
            // The pool holds what its comment says: the lost points are lost.
            EXPECT_EQ(reference.status, (std::vector<uint8_t>{1, 0, 1, 0, 1, 1, 0, 1, 0}));
        }
    }
    cv::setNumThreads(before);
}

INSTANTIATE_TEST_SUITE_P(Kernels, GroupSizes, ::testing::Values(SimdLevel::Avx2, SimdLevel::Avx512),
                         [](const ::testing::TestParamInfo<SimdLevel>& info) {
                             return simdName(info.param);
                         });

// On a processor with AVX2 (or AVX-512) the self-check of that kernel must pass; a failure
// here means it no longer reproduces the installed library and every frame takes the slow
// path.
class VectorisedLevels : public ::testing::TestWithParam<SimdLevel> {};

TEST_P(VectorisedLevels, TrackerIsUsedWhereTheProcessorHasTheLevel) {
    JQ_FORCE_SIMD_LEVEL(GetParam());
    EXPECT_TRUE(fastTrackerInUse());
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorisedLevels,
                         ::testing::Values(SimdLevel::Avx2, SimdLevel::Avx512),
                         [](const ::testing::TestParamInfo<SimdLevel>& info) {
                             return simdName(info.param);
                         });

}  // namespace
}  // namespace quell
}  // namespace qv
