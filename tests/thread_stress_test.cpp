// Parameter calls from other threads while one thread stabilises: nothing races (CI runs this
// program under ThreadSanitizer), no call ever sees a half-written record, and every change
// takes effect at a frame boundary.
//
// How a change in the middle of a frame would show: after each frame the stabilising thread
// takes the snapshot that the cycle ran with (`cycleParams`) and replays the same frame on a
// reference stabiliser that is given exactly that snapshot and no other thread. Both have
// seen the same frames with the same settings, so their pictures and their whole path state
// must be identical; a stage that read a setting changed during the frame would part them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "TestSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

constexpr uint32_t kWidth = 128;
constexpr uint32_t kHeight = 96;
constexpr int kTile = 256;  // the scene repeats every kTile pixels both ways

// A smooth random scene that repeats every kTile pixels, so that a pan never runs out of it.
cv::Mat periodicScene() {
    return qv::quell::periodicScene(kTile, 4242, 2.0);
}

// The scene seen through a kWidth x kHeight window at (x0, y0), in the given format; chroma
// bytes carry a second, shifted view of the scene so that the colour formats move too.
void fillFrame(const cv::Mat& scene, int x0, int y0, Frame& f) {
    auto at = [&](int x, int y) {
        return scene.at<uint8_t>(((y % kTile) + kTile) % kTile, ((x % kTile) + kTile) % kTile);
    };
    const int w = static_cast<int>(f.width);
    const int h = static_cast<int>(f.height);
    switch (f.fourcc) {
        case GRAY:
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    f.data[y * w + x] = at(x0 + x, y0 + y);
                }
            }
            break;
        case YUV24:
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    uint8_t* p = f.data + 3 * (y * w + x);
                    p[0] = at(x0 + x, y0 + y);
                    p[1] = at(x0 + x + 17, y0 + y);
                    p[2] = at(x0 + x, y0 + y + 29);
                }
            }
            break;
        case NV12:
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    f.data[y * w + x] = at(x0 + x, y0 + y);
                }
            }
            for (int y = 0; y < h / 2; ++y) {
                for (int x = 0; x < w; ++x) {
                    f.data[w * h + y * w + x] = at(x0 + x + 31, y0 + 2 * y);
                }
            }
            break;
        default:
            FAIL() << "format not drawn by this test";
    }
}

// Frame positions: a steady pan with a jitter that repeats every 7 frames.
void framePosition(int frame, int& x, int& y) {
    static const int kJitterX[] = {0, 3, -2, 4, -3, 1, -4};
    static const int kJitterY[] = {0, -2, 3, -1, 2, -3, 1};
    x = 2 * frame + kJitterX[frame % 7];
    y = frame + kJitterY[frame % 7];
}

// Records written by `init` carry a generation g in fields that no `setParam` of this test
// touches; a record whose fields disagree about g was torn.
int32_t limitOf(int32_t g) {
    return 1 + g % 40;
}
int32_t constOf(int32_t g) {
    return g % 5 - 2;
}

JitterquellParams recordOf(int32_t g) {
    JitterquellParams p;
    p.scaleFactor = g % 16 == 0 ? 2 : 1;  // now and then a new processing size
    p.xOffsetLimit = limitOf(g);
    p.yOffsetLimit = limitOf(g);
    p.aOffsetLimit = 0.05f * static_cast<float>(g % 4);
    p.xFilterCoeff = (g % 3 == 0) ? 0.0f : 0.5f;
    p.yFilterCoeff = (g % 3 == 1) ? 0.0f : 0.8f;
    p.aFilterCoeff = (g % 3 == 2) ? 0.0f : 0.3f;
    p.enable = g % 7 != 0;
    p.transparentBorder = g % 2 == 0;
    p.constXOffset = constOf(g);
    p.constYOffset = -constOf(g);
    p.constAOffset = 0.0f;
    p.instantXOffset = g;
    p.instantYOffset = -g;
    p.instantAOffset = 0.5f;
    p.type = g % 32 == 5 ? TYPE_2D_FFT : 1 + g % 2;
    p.reserved17 = static_cast<float>(g);
    p.reserved18 = static_cast<float>(-g);
    p.processingTimeMks = g;
    p.reserved20 = g;
    return p;
}

::testing::AssertionResult coherent(const JitterquellParams& p) {
    const int32_t g = p.reserved20;
    if (p.reserved17 == static_cast<float>(g) && p.reserved18 == static_cast<float>(-g) &&
        p.xOffsetLimit == limitOf(g) && p.yOffsetLimit == limitOf(g) &&
        p.constXOffset == constOf(g) && p.constYOffset == -constOf(g)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "torn record: generation " << g << " with reserved17 " << p.reserved17
           << ", reserved18 " << p.reserved18 << ", limits " << p.xOffsetLimit << "/"
           << p.yOffsetLimit << ", constant offsets " << p.constXOffset << "/" << p.constYOffset;
}

// The whole path state of a stabiliser, compared exactly.
::testing::AssertionResult samePathState(JitterquellOpenCv& a, JitterquellOpenCv& b) {
    const double va[] = {P::sumX(a),    P::sumY(a),     P::sumA(a),     P::smoothX(a),
                         P::smoothY(a), P::smoothA(a),  P::offsetX(a),  P::offsetY(a),
                         P::offsetA(a), P::instantX(a), P::instantY(a), P::instantA(a)};
    const double vb[] = {P::sumX(b),    P::sumY(b),     P::sumA(b),     P::smoothX(b),
                         P::smoothY(b), P::smoothA(b),  P::offsetX(b),  P::offsetY(b),
                         P::offsetA(b), P::instantX(b), P::instantY(b), P::instantA(b)};
    static const char* kNames[] = {"sumX",    "sumY",     "sumA",     "smoothX",
                                   "smoothY", "smoothA",  "offsetX",  "offsetY",
                                   "offsetA", "instantX", "instantY", "instantA"};
    for (size_t i = 0; i < sizeof(va) / sizeof(va[0]); ++i) {
        if (std::memcmp(&va[i], &vb[i], sizeof(double)) != 0) {
            return ::testing::AssertionFailure()
                   << kNames[i] << " is " << va[i] << " but the replay gives " << vb[i];
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult samePicture(const Frame& a, const Frame& b) {
    if (a.width != b.width || a.height != b.height || a.fourcc != b.fourcc || a.size != b.size) {
        return ::testing::AssertionFailure() << "geometry differs from the replay";
    }
    for (uint32_t i = 0; i < a.size; ++i) {
        if (a.data[i] != b.data[i]) {
            return ::testing::AssertionFailure() << "byte " << i << " is " << int(a.data[i])
                                                 << " but the replay gives " << int(b.data[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

// What a run through `stabiliseAndReplay` saw.
struct RunStats {
    std::set<int32_t> generations;  // init generations that frames ran with
    int moved{0};                   // frames whose picture was moved
    int overlapped{0};              // frames during which another thread wrote a setting
};

// Runs `frames` frames through `s` and replays each on `reference` with the snapshot the
// cycle ran with. Before each frame it waits until the writer has made at least one more
// change, so that every frame follows changes, and it counts the frames during which the
// writer changed something.
void stabiliseAndReplay(JitterquellOpenCv& s, JitterquellOpenCv& reference, Fourcc fourcc,
                        int frames, const std::atomic<int64_t>& writes, RunStats& stats) {
    const cv::Mat scene = periodicScene();
    Frame src(kWidth, kHeight, fourcc);
    Frame dst;
    Frame replayDst;
    int64_t seen = writes.load();
    for (int frame = 0; frame < frames; ++frame) {
        // Commands belong to the stabilising thread; a reset clears both alike.
        if (frame % 97 == 96) {
            ASSERT_TRUE(s.executeCommand(RESET));
            ASSERT_TRUE(reference.executeCommand(RESET));
        }
        int x = 0;
        int y = 0;
        framePosition(frame, x, y);
        fillFrame(scene, x, y, src);
        while (writes.load() == seen) {
            std::this_thread::yield();
        }
        const int64_t before = writes.load();
        ASSERT_TRUE(s.stabilise(src, dst)) << "frame " << frame;
        seen = writes.load();
        if (seen != before) {
            ++stats.overlapped;
        }

        const JitterquellParams snapshot = P::cycleParams(s);
        ASSERT_TRUE(coherent(snapshot)) << "frame " << frame;
        stats.generations.insert(snapshot.reserved20);
        ASSERT_TRUE(reference.init(snapshot));
        ASSERT_TRUE(reference.stabilise(src, replayDst));
        ASSERT_TRUE(samePathState(s, reference)) << "frame " << frame;
        ASSERT_TRUE(samePicture(dst, replayDst)) << "frame " << frame;
        // The applied offsets, read from the stabilising thread as the interface allows
        // (the rotation through getParam also depends on the live type, which other threads
        // change, so it is compared through getOffsets).
        ASSERT_EQ(s.getParam(INSTANT_X_OFFSET), reference.getParam(INSTANT_X_OFFSET));
        ASSERT_EQ(s.getParam(INSTANT_Y_OFFSET), reference.getParam(INSTANT_Y_OFFSET));
        float ax = 0.0f, ay = 0.0f, aa = 0.0f, bx = 0.0f, by = 0.0f, ba = 0.0f;
        s.getOffsets(ax, ay, aa);
        reference.getOffsets(bx, by, ba);
        ASSERT_EQ(aa, ba);
        if (P::offsetX(s) != 0.0 || P::offsetY(s) != 0.0 || P::offsetA(s) != 0.0) {
            ++stats.moved;
        }
    }
}

class ParameterCallsDuringFrames : public ::testing::TestWithParam<Fourcc> {};

TEST_P(ParameterCallsDuringFrames, TakeEffectAtFrameBoundariesWithoutRaces) {
    constexpr int kFrames = 300;
    JitterquellOpenCv s;
    JitterquellOpenCv reference;
    ASSERT_TRUE(s.init(recordOf(1)));

    std::atomic<bool> stop{false};
    std::atomic<int64_t> writes{0};
    std::atomic<int64_t> reads{0};

    // Writer: whole records, each of a new generation, and between them single settings that
    // steer the cycle, none of those that carry the generation.
    std::thread writer([&] {
        static const JitterquellParam kIds[] = {A_OFFSET_LIMIT,     X_FILTER_COEFF, Y_FILTER_COEFF,
                                                A_FILTER_COEFF,     ENABLE,         TYPE,
                                                TRANSPARENT_BORDER, CONST_A_OFFSET};
        static const float kValues[][3] = {
            {0.0f, 0.02f, 0.2f}, {0.0f, 0.5f, 0.95f}, {0.0f, 0.6f, 0.9f}, {0.0f, 0.4f, 0.99f},
            {1.0f, 0.0f, 1.0f},  {1.0f, 2.0f, 2.0f},  {0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.01f}};
        int32_t g = 2;
        for (uint32_t i = 0; !stop.load(); ++i) {
            if (i % 4 == 0) {
                EXPECT_TRUE(s.init(recordOf(g++)));
            } else {
                const size_t k = i % 8;
                EXPECT_TRUE(s.setParam(kIds[k], kValues[k][(i / 8) % 3]));
            }
            // Refused values change nothing, from any thread.
            EXPECT_FALSE(s.setParam(SCALE_FACTOR, 0.0f));
            EXPECT_FALSE(s.setParam(INSTANT_X_OFFSET, 1.0f));
            ++writes;
        }
    });
    // Reader: single values, each in its range whichever write it follows, and whole
    // records, never torn.
    std::thread reader([&] {
        while (!stop.load()) {
            const float scale = s.getParam(SCALE_FACTOR);
            EXPECT_TRUE(scale == 1.0f || scale == 2.0f) << scale;
            const float type = s.getParam(TYPE);
            EXPECT_TRUE(type >= 0.0f && type <= 2.0f) << type;
            const float enable = s.getParam(ENABLE);
            EXPECT_TRUE(enable == 0.0f || enable == 1.0f) << enable;
            const float coeff = s.getParam(X_FILTER_COEFF);
            EXPECT_TRUE(coeff >= 0.0f && coeff <= 1.0f) << coeff;
            EXPECT_GE(s.getParam(PROCESSING_TIME_MKS), 0.0f);
            EXPECT_EQ(s.getParam(static_cast<JitterquellParam>(21)), -1.0f);
            JitterquellParams p;
            s.getParams(p);
            EXPECT_TRUE(coherent(p));
            ++reads;
            std::this_thread::yield();  // let the writer at the mutex as well
        }
    });

    RunStats stats;
    stabiliseAndReplay(s, reference, GetParam(), kFrames, writes, stats);
    stop = true;
    writer.join();
    reader.join();

    // The other threads really ran alongside, the cycle saw their changes, and most frames
    // were moved, so the settings had pictures to act on.
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(stats.generations.size(), 10u);
    EXPECT_GT(stats.overlapped, 0);
    EXPECT_GT(stats.moved, kFrames / 3);
    std::printf("%zu generations, %d of %d frames overlapped by a write, %d moved\n",
                stats.generations.size(), stats.overlapped, kFrames, stats.moved);
}

INSTANTIATE_TEST_SUITE_P(Formats, ParameterCallsDuringFrames, ::testing::Values(GRAY, YUV24, NV12),
                         [](const ::testing::TestParamInfo<Fourcc>& info) {
                             return std::string(info.param == GRAY    ? "GRAY"
                                                : info.param == YUV24 ? "YUV24"
                                                                      : "NV12");
                         });

// The replay can see a change: a reference given one setting other than the snapshot parts
// from the stabiliser on that very frame, so a setting read in the middle of a frame would
// be caught above.
struct Divergence {
    const char* name;
    void (*change)(JitterquellParams&);
};

class ReplayComparison : public ::testing::TestWithParam<Divergence> {};

TEST_P(ReplayComparison, SeesOneChangedSettingOnTheFrameItChanges) {
    JitterquellOpenCv s;
    JitterquellOpenCv reference;
    JitterquellParams base = recordOf(3);  // type 2, adaptive x, fixed y and a, border cleared
    base.scaleFactor = 2;
    base.enable = true;
    base.xOffsetLimit = base.yOffsetLimit = 40;
    base.constXOffset = base.constYOffset = 0;
    base.reserved20 = 0;
    base.reserved17 = base.reserved18 = 0.0f;
    ASSERT_TRUE(s.init(base));
    const cv::Mat scene = periodicScene();
    Frame src(kWidth, kHeight, YUV24);
    Frame dst;
    Frame replayDst;
    bool parted = false;
    for (int frame = 0; frame < 12 && !parted; ++frame) {
        int x = 0;
        int y = 0;
        framePosition(frame, x, y);
        fillFrame(scene, 3 * x, 3 * y, src);
        ASSERT_TRUE(s.stabilise(src, dst));
        JitterquellParams snapshot = P::cycleParams(s);
        if (frame >= 4) {
            GetParam().change(snapshot);
        }
        ASSERT_TRUE(reference.init(snapshot));
        ASSERT_TRUE(reference.stabilise(src, replayDst));
        const bool same = samePathState(s, reference) && samePicture(dst, replayDst);
        if (frame < 4) {
            ASSERT_TRUE(same) << "frame " << frame;
        } else {
            parted = !same;
        }
    }
    EXPECT_TRUE(parted);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ReplayComparison,
    ::testing::Values(
        Divergence{"x_offset_limit", [](JitterquellParams& p) { p.xOffsetLimit = 1; }},
        Divergence{"y_offset_limit", [](JitterquellParams& p) { p.yOffsetLimit = 1; }},
        Divergence{"a_offset_limit", [](JitterquellParams& p) { p.aOffsetLimit = 0.0f; }},
        Divergence{"x_filter_coeff", [](JitterquellParams& p) { p.xFilterCoeff = 0.99f; }},
        Divergence{"y_filter_coeff", [](JitterquellParams& p) { p.yFilterCoeff = 0.99f; }},
        Divergence{"a_filter_coeff", [](JitterquellParams& p) { p.aFilterCoeff = 0.99f; }},
        Divergence{"enable", [](JitterquellParams& p) { p.enable = false; }},
        Divergence{"transparent_border",
                   [](JitterquellParams& p) { p.transparentBorder = !p.transparentBorder; }},
        Divergence{"const_x_offset", [](JitterquellParams& p) { p.constXOffset = 3; }},
        Divergence{"const_y_offset", [](JitterquellParams& p) { p.constYOffset = -3; }},
        Divergence{"const_a_offset", [](JitterquellParams& p) { p.constAOffset = 0.05f; }},
        Divergence{"type", [](JitterquellParams& p) { p.type = 1; }},
        Divergence{"scale_factor", [](JitterquellParams& p) { p.scaleFactor = 1; }}),
    [](const ::testing::TestParamInfo<Divergence>& info) { return info.param.name; });

// A change made between two frames is in the snapshot of the very next one.
TEST(ParameterCallsBetweenFrames, TakeEffectOnTheNextFrame) {
    JitterquellOpenCv s;
    const cv::Mat scene = periodicScene();
    Frame src(kWidth, kHeight, GRAY);
    Frame dst;
    for (int frame = 0; frame < 6; ++frame) {
        fillFrame(scene, 5 * frame, 0, src);
        const float limit = static_cast<float>(10 + frame);
        ASSERT_TRUE(s.setParam(X_OFFSET_LIMIT, limit));
        ASSERT_TRUE(s.setParam(TRANSPARENT_BORDER, static_cast<float>(frame % 2)));
        ASSERT_TRUE(s.stabilise(src, dst));
        EXPECT_EQ(P::cycleParams(s).xOffsetLimit, 10 + frame);
        EXPECT_EQ(P::cycleParams(s).transparentBorder, frame % 2 == 1);
    }
}

}  // namespace
