// The look-ahead smoothing of the camera path on synthetic paths with known answers: latency 0
// is the live cycle's filter bit for bit, a pan passes with no lag once the window is full, a
// step is followed and felt no earlier than the latency allows, shake is reduced by the
// figures the window promises, the streaming smoother keeps N + 1 frames pending at most and
// equals the whole-clip one where its window fits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "JitterquellOpenCv.h"
#include "LookaheadPath.h"
#include "Probe.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// Streams the motions through a smoother of the latency; the frames come back in order, the
// first of them after push N + 1. `firstOut` is the push (1-based) that gave the first frame.
std::vector<SmoothedFrame> streamed(const std::vector<PathPoint>& motions, int latency,
                                    const PathCoefficients& c, size_t* mostPending = nullptr,
                                    long long* firstOut = nullptr) {
    LookaheadSmoother smoother(latency, c);
    std::vector<SmoothedFrame> out;
    SmoothedFrame f;
    long long pushes = 0;
    for (const PathPoint& m : motions) {
        ++pushes;
        if (smoother.push(m, f)) {
            if (out.empty() && firstOut != nullptr) {
                *firstOut = pushes;
            }
            out.push_back(f);
        }
        EXPECT_LE(smoother.pending(), static_cast<size_t>(smoother.latency()));
    }
    while (smoother.flush(f)) {
        out.push_back(f);
    }
    EXPECT_EQ(smoother.pending(), 0u);
    if (mostPending != nullptr) {
        *mostPending = smoother.mostPending();
    }
    return out;
}

PathCoefficients all(float c) {
    return {c, c, c};
}

// A first-order autoregressive shake of deviation 4 px (0.01 rad) on a pan: the sample clips'
// quick shake (coefficient 0.6) or hand-held sway (0.95).
std::vector<PathPoint> shakyPath(int frames, double rho, double pan, uint64_t seed) {
    cv::RNG rng(seed);
    std::vector<PathPoint> path;
    double x = 0.0;
    double y = 0.0;
    double a = 0.0;
    const double gain = std::sqrt(1.0 - rho * rho);
    for (int i = 0; i < frames; ++i) {
        x = rho * x + gain * rng.gaussian(4.0);
        y = rho * y + gain * rng.gaussian(4.0);
        a = rho * a + gain * rng.gaussian(0.01);
        path.push_back({pan * i + x, y, a});
    }
    return path;
}

// RMS frame-to-frame change of a path along x after the mean change is taken out.
double jitterX(const std::vector<double>& v) {
    const size_t n = v.size();
    const double mean = (v[n - 1] - v[0]) / static_cast<double>(n - 1);
    double sum = 0.0;
    for (size_t i = 1; i < n; ++i) {
        sum += std::pow(v[i] - v[i - 1] - mean, 2);
    }
    return std::sqrt(sum / static_cast<double>(n - 1));
}

std::vector<double> smoothedX(const std::vector<SmoothedFrame>& frames) {
    std::vector<double> out;
    for (const SmoothedFrame& f : frames) {
        out.push_back(f.path.x + f.compensation.x);
    }
    return out;
}

struct LiveCase {
    const char* name;
    PathCoefficients c;
    double scale;  // of the motions: large ones make the live path move back by 10000
};

void PrintTo(const LiveCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveLatency : public ::testing::TestWithParam<LiveCase> {};

// At latency 0 the smoother is the live cycle's filter: the same compensations bit for bit,
// adaptive coefficient and the move back by 10000 included.
TEST_P(LiveLatency, IsTheLiveCyclesFilterBitForBit) {
    const LiveCase& lc = GetParam();
    JitterquellOpenCv live;
    P::cycleParams(live).xFilterCoeff = lc.c.x;
    P::cycleParams(live).yFilterCoeff = lc.c.y;
    P::cycleParams(live).aFilterCoeff = lc.c.a;
    LookaheadSmoother smoother(0, lc.c);
    cv::RNG rng(99);
    for (int i = 0; i < 400; ++i) {
        const PathPoint m{lc.scale * (rng.gaussian(3.0) + 0.5), lc.scale * rng.gaussian(2.0),
                          rng.gaussian(0.02)};
        P::instantX(live) = m.x;
        P::instantY(live) = m.y;
        P::instantA(live) = m.a;
        P::smoothOffsets(live);
        SmoothedFrame f;
        ASSERT_TRUE(smoother.push(m, f));
        ASSERT_EQ(f.compensation.x, P::offsetX(live)) << i;
        ASSERT_EQ(f.compensation.y, P::offsetY(live)) << i;
        ASSERT_EQ(f.compensation.a, P::offsetA(live)) << i;
        ASSERT_EQ(f.path.x, P::sumX(live)) << i;
    }
    EXPECT_EQ(smoother.pending(), 0u);
    SmoothedFrame f;
    EXPECT_FALSE(smoother.flush(f));
}

INSTANTIATE_TEST_SUITE_P(
    Coefficients, LiveLatency,
    ::testing::Values(LiveCase{"normal", {0.96f, 0.96f, 0.96f}, 1.0},
                      LiveCase{"adaptive", {0.0f, 0.0f, 0.0f}, 1.0},
                      LiveCase{"mixed", {0.5f, 0.0f, 1.0f}, 1.0},
                      LiveCase{"moves_back_by_10000", {0.9f, 0.0f, 0.9f}, 100.0}),
    [](const ::testing::TestParamInfo<LiveCase>& info) { return std::string(info.param.name); });

class Latency : public ::testing::TestWithParam<int> {};

// A steady pan passes with no lag wherever the window reaches a few dozen frames (all but the
// first frames of a stream with a short latency), and frame i comes back with push i + N + 1.
TEST_P(Latency, PanPassesWithNoLagOnceTheWindowIsFull) {
    const int latency = GetParam();
    std::vector<PathPoint> path;
    for (int i = 0; i < 900; ++i) {
        path.push_back({3.0 + 2.0 * i, -7.0 - 0.5 * i, 0.01 + 0.001 * i});
    }
    long long firstOut = 0;
    const std::vector<SmoothedFrame> out =
        streamed(motionsOfPath(path), latency, all(0.96f), nullptr, &firstOut);
    ASSERT_EQ(out.size(), path.size());
    EXPECT_EQ(firstOut, latency + 1);
    const int radius = lookaheadRadius(0.96f);
    const int past = lookaheadPast(std::min(latency, radius), radius);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i].path.x, path[i].x, 1e-9 * (1.0 + std::fabs(path[i].x))) << i;
        if (i >= static_cast<size_t>(past) && i + latency < out.size()) {
            // A lag of a fiftieth of a frame at most.
            EXPECT_NEAR(out[i].compensation.x, 0.0, 2.0 * 0.02) << i;
            EXPECT_NEAR(out[i].compensation.y, 0.0, 0.5 * 0.02) << i;
            EXPECT_NEAR(out[i].compensation.a, 0.0, 0.001 * 0.02) << i;
        }
    }
}

// A step of the camera by 10 px at frame 400: no frame earlier than the latency can see it
// moves, and every frame a window past the step sits on the new view.
TEST_P(Latency, StepIsFeltNoEarlierThanTheLatencyAndSettles) {
    const int latency = GetParam();
    std::vector<PathPoint> path(1200);
    for (size_t i = 400; i < path.size(); ++i) {
        path[i] = {10.0, 0.0, 0.0};
    }
    const std::vector<SmoothedFrame> out = streamed(motionsOfPath(path), latency, all(0.96f));
    const int radius = lookaheadRadius(0.96f);
    const int future = std::min(latency, radius);
    const int past = lookaheadPast(future, radius);
    for (size_t i = 0; i < out.size(); ++i) {
        const double s = out[i].path.x + out[i].compensation.x;
        if (i + future < 400) {
            EXPECT_EQ(s, 0.0) << i;
        } else if (i > static_cast<size_t>(400 + past)) {
            EXPECT_NEAR(s, 10.0, 1e-9) << i;
        }
    }
}

// Quick shake (autoregressive, 0.6) on a pan of 0.7 px a frame over 3000 frames: each latency
// leaves no more shake than the live filter, and the longer the latency the less it leaves, to
// under 3 % of the input's frame-to-frame shake at 15 frames and 1 % for the whole clip.
TEST(LookaheadSmoothing, ShakeLeftFallsWithTheLatency) {
    const std::vector<PathPoint> path = shakyPath(3000, 0.6, 0.7, 12345);
    const std::vector<PathPoint> motions = motionsOfPath(path);
    std::vector<double> raw;
    for (const PathPoint& p : path) {
        raw.push_back(p.x);
    }
    const double input = jitterX(raw);
    const double live = jitterX(smoothedX(streamed(motions, 0, all(0.96f)))) / input;
    const double n5 = jitterX(smoothedX(streamed(motions, 5, all(0.96f)))) / input;
    const double n15 = jitterX(smoothedX(streamed(motions, 15, all(0.96f)))) / input;
    const double whole = jitterX(smoothedX(smoothWholeClip(motions, all(0.96f)))) / input;
    EXPECT_LT(n5, live);
    EXPECT_LT(n15, n5);
    EXPECT_LT(whole, n15);
    EXPECT_LT(n15, 0.03);
    EXPECT_LT(whole, 0.01);
    // The live filter lags the pan; the look-ahead does not.
    const std::vector<SmoothedFrame> ahead = streamed(motions, 15, all(0.96f));
    double lag = 0.0;
    for (size_t i = 1000; i < 2000; ++i) {
        lag += ahead[i].compensation.x;
    }
    EXPECT_NEAR(lag / 1000.0, 0.0, 0.5) << "a steady pan comes with no lasting offset";
}

// The whole-clip smoothing and the streaming one are the same arithmetic where the window
// fits: a latency of the radius or more, or a clip no longer than the latency.
TEST(LookaheadSmoothing, WholeClipEqualsStreamingWhereTheWindowFits) {
    const std::vector<PathPoint> motions = motionsOfPath(shakyPath(500, 0.95, 0.3, 7));
    const PathCoefficients c{0.96f, 0.9f, 0.98f};
    const int radius = std::max({lookaheadRadius(c.x), lookaheadRadius(c.y), lookaheadRadius(c.a)});
    const std::vector<SmoothedFrame> whole = smoothWholeClip(motions, c);
    for (const int latency : {radius, radius + 1, 3 * radius}) {
        const std::vector<SmoothedFrame> s = streamed(motions, latency, c);
        ASSERT_EQ(s.size(), whole.size());
        for (size_t i = 0; i < s.size(); ++i) {
            ASSERT_EQ(s[i].compensation.x, whole[i].compensation.x) << latency << " " << i;
            ASSERT_EQ(s[i].compensation.y, whole[i].compensation.y) << latency << " " << i;
            ASSERT_EQ(s[i].compensation.a, whole[i].compensation.a) << latency << " " << i;
        }
    }
    const std::vector<PathPoint> shortClip(motions.begin(), motions.begin() + 40);
    const std::vector<SmoothedFrame> wholeShort = smoothWholeClip(shortClip, c);
    const std::vector<SmoothedFrame> s = streamed(shortClip, 39, c);
    for (size_t i = 0; i < s.size(); ++i) {
        ASSERT_EQ(s[i].compensation.x, wholeShort[i].compensation.x) << i;
    }
    // A shorter latency reads less future: the frames differ.
    const std::vector<SmoothedFrame> n5 = streamed(motions, 5, c);
    EXPECT_NE(n5[200].compensation.x, whole[200].compensation.x);
}

// Whatever the stream's length, at most N + 1 frames are pending and the path kept is the
// window's.
class Pending : public ::testing::TestWithParam<int> {};

TEST_P(Pending, KeepsAtMostNPlusOneFramesPending) {
    const int latency = GetParam();
    for (const int frames : {0, 1, latency, latency + 1, 5000}) {
        size_t most = 0;
        const std::vector<SmoothedFrame> out =
            streamed(motionsOfPath(shakyPath(frames, 0.6, 0.0, 3)), latency, all(0.96f), &most);
        EXPECT_EQ(out.size(), static_cast<size_t>(frames));
        EXPECT_LE(most, static_cast<size_t>(latency) + 1) << frames;
        if (frames > latency) {
            EXPECT_EQ(most, static_cast<size_t>(latency) + 1) << frames;
        }
    }
    LookaheadSmoother s(latency, all(0.96f));
    const int radius = lookaheadRadius(0.96f);
    const int future = std::min(latency, radius);
    EXPECT_EQ(s.pathCapacity(),
              latency == 0 ? 0u : static_cast<size_t>(latency + lookaheadPast(future, radius) + 1));
}

INSTANTIATE_TEST_SUITE_P(Latencies, Latency, ::testing::Values(1, 5, 15, 60, 200));
INSTANTIATE_TEST_SUITE_P(Latencies, Pending, ::testing::Values(0, 1, 5, 15, 60, 200));

// A locked axis holds the view before the first frame at every latency; a reset forgets the
// stream.
TEST(LookaheadSmoothing, LockedAxisHoldsTheFirstViewAndResetForgets) {
    const std::vector<PathPoint> motions = motionsOfPath(shakyPath(300, 0.6, 0.7, 5));
    const PathCoefficients c{0.96f, 1.0f, 0.96f};
    for (const int latency : {3, 30}) {
        const std::vector<SmoothedFrame> out = streamed(motions, latency, c);
        for (const SmoothedFrame& f : out) {
            EXPECT_EQ(f.compensation.y, -f.path.y);
        }
    }
    for (const SmoothedFrame& f : smoothWholeClip(motions, c)) {
        EXPECT_EQ(f.compensation.y, -f.path.y);
    }
    LookaheadSmoother s(10, c);
    std::vector<double> first;
    for (int round = 0; round < 2; ++round) {
        s.reset();
        EXPECT_EQ(s.pending(), 0u);
        SmoothedFrame f;
        for (size_t i = 0; i < 50; ++i) {
            if (s.push(motions[i], f)) {
                if (round == 0) {
                    first.push_back(f.compensation.x);
                } else {
                    EXPECT_EQ(f.compensation.x, first[static_cast<size_t>(i) - 10]) << i;
                }
            }
        }
    }
}

// Coefficients next to 1 read a window of bounded reach; the whole clip never reads past its
// own frames, however long the coefficient's window.
TEST(LookaheadSmoothing, WindowIsBoundedByTheClipAndTheLongestRadius) {
    EXPECT_EQ(lookaheadRadius(0.99999994f), kLookaheadLongestRadius);
    EXPECT_EQ(lookaheadRadius(1.0f), 0);
    EXPECT_EQ(lookaheadRadius(0.0f), lookaheadRadius(kLookaheadAdaptiveStandIn));
    EXPECT_EQ(lookaheadRadius(std::numeric_limits<float>::quiet_NaN()),
              lookaheadRadius(kLookaheadAdaptiveStandIn));
    EXPECT_EQ(lookaheadRadius(0.96f), 96);
    EXPECT_EQ(lookaheadPast(5, 96), 187);
    EXPECT_EQ(lookaheadPast(96, 96), 96);
    EXPECT_EQ(lookaheadPast(500, 96), 96);
    const std::vector<PathPoint> two = {{0.0, 0.0, 0.0}, {4.0, -2.0, 0.01}};
    const std::vector<SmoothedFrame> out = smoothWholeClip(two, all(0.99999994f));
    ASSERT_EQ(out.size(), 2u);
    for (const SmoothedFrame& f : out) {
        EXPECT_TRUE(std::isfinite(f.compensation.x) && std::isfinite(f.compensation.y) &&
                    std::isfinite(f.compensation.a));
    }
    EXPECT_TRUE(smoothWholeClip({}, all(0.96f)).empty());
    EXPECT_TRUE(lookaheadLocked(2.0f));
    EXPECT_EQ(lookaheadRadius(-1.0f), lookaheadRadius(kLookaheadAdaptiveStandIn));
}

// Coefficients the parameters refuse (NaN, below 0, above 1) are taken as the nearest they
// hold, at every latency: nothing comes out NaN (the fuzz target's first finding: a NaN
// coefficient at latency 0 made every later compensation of its axis NaN).
TEST(LookaheadSmoothing, RefusedCoefficientsAreTakenAsTheNearestValidOnes) {
    const std::vector<PathPoint> motions = motionsOfPath(shakyPath(300, 0.6, 0.7, 11));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const int latency : {0, 7}) {
        const std::vector<SmoothedFrame> odd = streamed(motions, latency, {nan, -0.5f, 3.0f});
        const std::vector<SmoothedFrame> valid = streamed(
            motions, latency, {kLookaheadAdaptiveStandIn, kLookaheadAdaptiveStandIn, 1.0f});
        ASSERT_EQ(odd.size(), valid.size());
        for (size_t i = 0; i < odd.size(); ++i) {
            ASSERT_EQ(odd[i].compensation.x, valid[i].compensation.x) << latency << " " << i;
            ASSERT_EQ(odd[i].compensation.y, valid[i].compensation.y) << latency << " " << i;
            ASSERT_EQ(odd[i].compensation.a, valid[i].compensation.a) << latency << " " << i;
            ASSERT_TRUE(std::isfinite(odd[i].compensation.x)) << i;
        }
    }
    EXPECT_EQ(LookaheadSmoother(-4, all(0.96f)).latency(), 0);
}

}  // namespace
