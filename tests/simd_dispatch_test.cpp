// The instruction-set dispatch: the level it starts from, the test hook, and the same output
// bytes from the whole cycle on every level.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"
#include "SimdLevels.h"
#include "TestSupport.h"

namespace qv {
namespace quell {
namespace {

// Keeps the last supported entry of kSimdLevels, so the result is the highest level as long as
// that list runs from low to high.
SimdLevel bestSupported() {
    SimdLevel best = SimdLevel::Scalar;
    for (SimdLevel level : kSimdLevels) {
        if (simdSupported(level)) {
            best = level;
        }
    }
    return best;
}

// ctest runs this program with JQ_SIMD unset, set to each level and set to nonsense; the
// level the process starts on is the one asked for, lowered to what the processor has, or the
// best one when nothing (or nothing known) is asked for.
TEST(SimdDispatch, StartsOnTheLevelTheEnvironmentAsksFor) {
    const char* requested = std::getenv("JQ_SIMD");
    SimdLevel expected = bestSupported();
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    const std::string asked = requested ? requested : "";
    // "avx512" needs no branch: where the processor has it, it is the best level, and where it
    // does not, lowering the request lands on the best level too. An unsupported sse2 or avx2
    // falls back the same way, which is right because the levels nest.
    if (asked == "scalar") {
        expected = SimdLevel::Scalar;
    } else if (asked == "sse2" && simdSupported(SimdLevel::Sse2)) {
        expected = SimdLevel::Sse2;
    } else if (asked == "avx2" && simdSupported(SimdLevel::Avx2)) {
        expected = SimdLevel::Avx2;
    }
    EXPECT_EQ(simdLevel(), expected) << "JQ_SIMD=" << asked;
}

TEST(SimdDispatch, ScalarIsAlwaysSupportedAndLevelsNest) {
    EXPECT_TRUE(simdSupported(SimdLevel::Scalar));
    if (simdSupported(SimdLevel::Avx512)) {
        EXPECT_TRUE(simdSupported(SimdLevel::Avx2));
    }
    if (simdSupported(SimdLevel::Avx2)) {
        EXPECT_TRUE(simdSupported(SimdLevel::Sse2));
    }
#if defined(__x86_64__)
    EXPECT_TRUE(simdSupported(SimdLevel::Sse2));
#endif
}

// The level is shared by the whole process, so the starting level is saved and put back at the
// end. Otherwise later tests in the same run would inherit the forced one.
TEST(SimdDispatch, ForcingReturnsThePreviousLevelAndClampsToTheProcessor) {
    const SimdLevel start = simdLevel();
    EXPECT_EQ(setSimdLevel(SimdLevel::Scalar), start);
    EXPECT_EQ(simdLevel(), SimdLevel::Scalar);
    EXPECT_FALSE(simdSsse3());
    // The return value is the level set just before, not the one now in force. The level itself is
    // lowered on a processor without AVX-512.
    EXPECT_EQ(setSimdLevel(SimdLevel::Avx512), SimdLevel::Scalar);
    EXPECT_EQ(simdLevel(), bestSupported());
    setSimdLevel(start);
    EXPECT_EQ(simdLevel(), start);
}

TEST(SimdDispatch, LevelNamesAreTheEnvironmentsSpelling) {
    EXPECT_STREQ(simdLevelName(SimdLevel::Scalar), "scalar");
    EXPECT_STREQ(simdLevelName(SimdLevel::Sse2), "sse2");
    EXPECT_STREQ(simdLevelName(SimdLevel::Avx2), "avx2");
    EXPECT_STREQ(simdLevelName(SimdLevel::Avx512), "avx512");
}

// A short textured pan through the whole cycle of one type and format; the output bytes and
// offsets of every frame.
struct ClipRun {
    std::vector<uint8_t> bytes;
    std::vector<float> offsets;
};

// The checks inside are EXPECT, because the ASSERT macros need a function that returns void.
ClipRun stabiliseClip(int32_t type, Fourcc fourcc, int32_t scaleFactor) {
    constexpr int kW = 320;
    constexpr int kH = 240;
    // The scene is 40 pixels larger than the frame each way. The path reaches x 26 and y 25, so
    // the last column read is 26 + 319 = 345 of 360 and the last row 25 + 239 = 264 of 280.
    const cv::Mat scene = blurredNoise(kH + 40, kW + 40, CV_8UC1, 99, 2.0);
    JitterquellOpenCv s;
    JitterquellParams p = recommendedParams();
    p.type = type;
    p.scaleFactor = scaleFactor;
    EXPECT_TRUE(s.init(p));
    Frame src(kW, kH, fourcc);
    Frame dst;
    ClipRun run;
    const int path[][2] = {{20, 20}, {23, 18}, {17, 25}, {26, 21}, {19, 16}, {22, 24}};
    for (const auto& at : path) {
        // 128 is neutral chroma. With YUV24 the step is 3 and the loop below replaces just the
        // first byte of a pixel, its luma; with GRAY the step is 1 and the scene covers the whole
        // buffer.
        std::memset(src.data, 128, src.size);
        const size_t step = fourcc == YUV24 ? 3 : 1;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                src.data[(static_cast<size_t>(y) * kW + x) * step] =
                    scene.at<uint8_t>(y + at[1], x + at[0]);
            }
        }
        EXPECT_TRUE(s.stabilise(src, dst));
        run.bytes.insert(run.bytes.end(), dst.data, dst.data + dst.size);
        float dx, dy, da;
        s.getOffsets(dx, dy, da);
        run.offsets.insert(run.offsets.end(), {dx, dy, da});
    }
    return run;
}

struct CycleCase {
    const char* name;
    int32_t type;
    Fourcc fourcc;
    int32_t scaleFactor;
};

class EveryLevel : public ::testing::TestWithParam<CycleCase> {};

TEST_P(EveryLevel, GivesTheSameBytesAsTheScalarPath) {
    const CycleCase& c = GetParam();
    ClipRun scalar;
    {
        const ScopedSimdLevel forced(SimdLevel::Scalar);
        scalar = stabiliseClip(c.type, c.fourcc, c.scaleFactor);
    }
    for (SimdLevel level : {SimdLevel::Sse2, SimdLevel::Avx2, SimdLevel::Avx512}) {
        // Forcing an unsupported level would be lowered to another one, and the test would then
        // pass without having run the level it names.
        if (!simdSupported(level)) {
            continue;
        }
        SCOPED_TRACE(simdName(level));
        const ScopedSimdLevel forced(level);
        const ClipRun run = stabiliseClip(c.type, c.fourcc, c.scaleFactor);
        EXPECT_EQ(run.offsets, scalar.offsets);
        // A failure here says that the bytes differ, not where; the trace above names the level.
        EXPECT_TRUE(run.bytes == scalar.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Cycles, EveryLevel,
                         ::testing::Values(CycleCase{"fft_yuv24", TYPE_2D_FFT, YUV24, 1},
                                           CycleCase{"flow_yuv24_half", TYPE_2D, YUV24, 2},
                                           CycleCase{"rotation_gray", TYPE_3D, GRAY, 1},
                                           CycleCase{"rotation_gray_half", TYPE_3D, GRAY, 2}),
                         [](const ::testing::TestParamInfo<CycleCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quell
}  // namespace qv
