/*
 * Drives whole calls of stabilise and checks what they leave behind: the destination frame, the
 * parameters and the working state. The probe reads and plants values in that working state, so a
 * test can mark it before a call and see afterwards whether the call touched it. Refused sources
 * must change nothing, a disabled stabiliser must copy the picture yet still take in new
 * parameters, and a reset must clear just part of the state. The last test runs parameter calls on
 * a second thread beside the frame loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "JitterquellClock.h"
#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "TestSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// Fills the buffer with a sequence that repeats only after 256 bytes, because 13 is odd: byte 20
// with seed 0 is 260 modulo 256, so 4. Shifted or partly copied data therefore shows up in a
// memcmp, and different seeds give different pictures.
Frame patterned(uint32_t w, uint32_t h, Fourcc fourcc, uint8_t seed = 0) {
    Frame f(w, h, fourcc);
    for (uint32_t i = 0; i < f.size; ++i) {
        f.data[i] = static_cast<uint8_t>(i * 13 + seed);
    }
    return f;
}

// spoil is a plain function pointer, so the lambdas in the table cannot capture anything.
struct BadSource {
    const char* name;
    void (*spoil)(Frame&);
};

class StabiliseRefuses : public ::testing::TestWithParam<BadSource> {};

TEST_P(StabiliseRefuses, LeavesDstAndParametersUntouched) {
    JitterquellOpenCv s;
    // The last two rows of the table depend on this 4: a width of 3 and a height of 2 are refused
    // for being smaller than it.
    ASSERT_TRUE(s.setParam(SCALE_FACTOR, 4.0f));
    Frame src = patterned(16, 8, GRAY);
    // Kept because a row may replace the data pointer; without it the buffer allocated by
    // patterned could not be given back to src at the end.
    uint8_t* owned = src.data;
    GetParam().spoil(src);
    Frame dst = patterned(5, 5, RGB24, 9);
    const Frame dstBefore(dst);
    JitterquellParams before;
    s.getParams(before);
    // A non-zero mark: a refused call that cleared or advanced the sums would change it.
    P::sumX(s) = 1.5;

    EXPECT_FALSE(s.stabilise(src, dst));

    EXPECT_EQ(dst.width, 5u);
    EXPECT_EQ(dst.fourcc, RGB24);
    EXPECT_EQ(std::memcmp(dst.data, dstBefore.data, dst.size), 0);
    JitterquellParams after;
    s.getParams(after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(P::sumX(s), 1.5);
    // Still zero, so the refusal came before any processing size was set up.
    EXPECT_EQ(P::procWidth(s), 0);
    // Puts the real buffer back under src's ownership before its destructor runs, whichever row
    // changed the pointer or the flag.
    src.data = owned;
    src.ownsData = true;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StabiliseRefuses,
    ::testing::Values(BadSource{"zero_width", [](Frame& f) { f.width = 0; }},
                      BadSource{"zero_height", [](Frame& f) { f.height = 0; }},
                      BadSource{"zero_size", [](Frame& f) { f.size = 0; }},
                      BadSource{"null_data", [](Frame& f) { f.data = nullptr; }},
                      BadSource{"short_foreign_picture",
                                [](Frame& f) {
                                    // A foreign buffer shorter than the picture.
                                    static uint8_t foreign[127];
                                    // Static, since stabilise reads the frame after this lambda
                                    // has returned. The 16 by 8 grey picture takes 128 bytes, so
                                    // 127 is one byte short.
                                    f.data = foreign;
                                    f.ownsData = false;
                                    f.size = sizeof foreign;
                                }},
                      BadSource{"narrower_than_scale", [](Frame& f) { f.width = 3; }},
                      BadSource{"lower_than_scale", [](Frame& f) { f.height = 2; }}),
    [](const ::testing::TestParamInfo<BadSource>& info) { return info.param.name; });

// A frame that owns its buffer owns one of the picture's full length, whatever its valid
// length says: nothing can be read past it, so the frame is stabilised like a whole one.
TEST(Stabilise, ShortValidLengthOverAnOwnedBufferIsAccepted) {
    // Both stabilisers are new for each type, so the two results compare a first frame with a
    // first frame.
    for (const int32_t type : {0, 1, 2}) {
        SCOPED_TRACE("type " + std::to_string(type));
        JitterquellOpenCv whole;
        JitterquellOpenCv shortened;
        ASSERT_TRUE(whole.setParam(TYPE, static_cast<float>(type)));
        ASSERT_TRUE(shortened.setParam(TYPE, static_cast<float>(type)));
        Frame src = patterned(64, 48, NV12);
        Frame wholeDst;
        Frame shortDst;
        ASSERT_TRUE(whole.stabilise(src, wholeDst));
        // Shortened only after the first call has seen the full length; the 64 by 48 NV12 picture
        // really takes 4608 bytes.
        src.size = 100;
        ASSERT_TRUE(shortened.stabilise(src, shortDst));
        // The same estimate and the same picture: the whole buffer was read both times.
        float wx, wy, wa, sx, sy, sa;
        whole.getOffsets(wx, wy, wa);
        shortened.getOffsets(sx, sy, sa);
        EXPECT_EQ(sx, wx);
        EXPECT_EQ(sy, wy);
        EXPECT_EQ(sa, wa);
        // Guards the memcmp below, which reads 100 bytes of both destinations.
        ASSERT_GE(shortDst.size, 100u);
        EXPECT_EQ(std::memcmp(shortDst.data, wholeDst.data, 100), 0);
    }
}

TEST(Stabilise, SourceAndDestinationMustBeDistinct) {
    JitterquellOpenCv s;
    Frame f = patterned(16, 8, GRAY, 4);
    const Frame before(f);
    EXPECT_FALSE(s.stabilise(f, f));
    Frame alias;
    alias.width = f.width;
    alias.height = f.height;
    alias.fourcc = f.fourcc;
    alias.size = f.size;
    alias.data = f.data;  // shares f's buffer without owning it
    EXPECT_FALSE(s.stabilise(f, alias));
    EXPECT_FALSE(s.stabilise(alias, f));
    // Drops the borrowed pointer before alias is destroyed, leaving f as the sole holder of the
    // buffer.
    alias.data = nullptr;
    EXPECT_EQ(std::memcmp(f.data, before.data, f.size), 0);
    EXPECT_EQ(P::procWidth(s), 0);
}

TEST(Stabilise, SourceSmallerThanScaleFactorIsFineForTheFft) {
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(SCALE_FACTOR, 4.0f));
    // Type 0 takes this 3 by 2 picture although both sides are below the scale factor of 4, a
    // combination that the default type refuses above.
    ASSERT_TRUE(s.setParam(TYPE, 0.0f));
    Frame src = patterned(3, 2, GRAY);
    Frame dst;
    EXPECT_TRUE(s.stabilise(src, dst));
    EXPECT_EQ(dst.width, 3u);
}

class DisabledCycle : public ::testing::TestWithParam<Fourcc> {};

TEST_P(DisabledCycle, CopiesTheSourceByteForByte) {
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(ENABLE, 0.0f));
    // Would show as a shift if a disabled stabiliser still applied the constant offset; the byte
    // comparison and the zero instant offset below rule that out.
    ASSERT_TRUE(s.setParam(CONST_X_OFFSET, 10.0f));
    Frame src = patterned(20, 10, GetParam(), 3);
    src.metaA = 42;
    Frame dst = patterned(7, 3, GRAY, 1);  // another geometry: rebuilt to src's
    P::sumX(s) = 2.0;
    P::historyX(s)[3] = 1.0;

    ASSERT_TRUE(s.stabilise(src, dst));

    EXPECT_EQ(dst.width, src.width);
    EXPECT_EQ(dst.height, src.height);
    EXPECT_EQ(dst.fourcc, src.fourcc);
    ASSERT_EQ(dst.size, src.size);
    EXPECT_EQ(std::memcmp(dst.data, src.data, src.size), 0);
    EXPECT_EQ(dst.metaA, 42u);
    EXPECT_EQ(s.getParam(INSTANT_X_OFFSET), 0.0f);
    // The working state stands still while disabled.
    EXPECT_EQ(P::sumX(s), 2.0);
    EXPECT_EQ(P::historyX(s)[3], 1.0);
    // The snapshot now equals the live parameters.
    EXPECT_EQ(P::cycleParams(s).aOffsetLimit, 0.2f);
    // The 10 set above has reached the snapshot, so a disabled cycle still picks up parameter
    // changes.
    EXPECT_EQ(P::cycleParams(s).constXOffset, 10);
}

// Test names must be unique within the suite, and the format names provide that.
std::string formatName(const ::testing::TestParamInfo<Fourcc>& info) {
    return fourccName(info.param);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, DisabledCycle,
                         ::testing::Values(RGB24, BGR24, YUV24, YUYV, UYVY, GRAY, NV12, NV21, YU12,
                                           YV12, H264, HEVC, JPEG),
                         formatName);

TEST(Clock, TicksAreWholeMicrosecondsTruncated) {
    // Ten ticks make a microsecond. Division goes toward zero, so -15 gives -1 where rounding down
    // would give -2.
    EXPECT_EQ(ticksToMicroseconds(15), 1);
    EXPECT_EQ(ticksToMicroseconds(9), 0);
    EXPECT_EQ(ticksToMicroseconds(-15), -1);
    const int64_t a = clockTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int64_t b = clockTicks();
    // Only a lower bound, because sleep_for may wait longer than asked.
    EXPECT_GE(b - a, 20000);                                 // at least 2 ms in 100 ns ticks
    EXPECT_GT(a, int64_t{16} * 10000000 * 100000000 / 100);  // after 2020 in wall-clock ticks
}

TEST(Stabilise, ResetStateKeepsSizeScalesAndWorkImagesButGreysTheFrames) {
    JitterquellOpenCv s;
    P::procWidth(s) = 4;
    P::procHeight(s) = 2;
    P::grayFrame(s, 0) = cv::Mat(2, 4, CV_8UC1, cv::Scalar(7));
    P::grayFrame(s, 1) = cv::Mat(2, 4, CV_8UC1, cv::Scalar(9));
    // Only the first spectrum is filled; the second stays empty to show that a reset accepts an
    // unallocated image and does not create it.
    P::spectrum(s, 0) = cv::Mat(2, 4, CV_32FC2, cv::Scalar(1, 2));
    P::windowed(s) = cv::Mat(2, 4, CV_32FC1, cv::Scalar(3));
    P::correlation(s) = cv::Mat(2, 4, CV_32FC1, cv::Scalar(5));
    P::scaleX(s) = 2.5;
    P::offsetA(s) = 1.0;
    P::resetState(s);
    EXPECT_EQ(cv::countNonZero(P::grayFrame(s, 0) != 128), 0);
    EXPECT_EQ(cv::countNonZero(P::grayFrame(s, 1) != 128), 0);
    // countNonZero takes a single channel, so the two-channel spectrum is viewed as one channel of
    // twice the width.
    EXPECT_EQ(cv::countNonZero(P::spectrum(s, 0).reshape(1) != 0), 0);
    EXPECT_TRUE(P::spectrum(s, 1).empty());
    EXPECT_EQ(cv::countNonZero(P::windowed(s) != 0), 0);
    // Unlike the windowed image, which is zeroed, the correlation keeps its old contents through a
    // reset.
    EXPECT_EQ(cv::countNonZero(P::correlation(s) != 5), 0);
    EXPECT_EQ(P::procWidth(s), 4);
    EXPECT_EQ(P::scaleX(s), 2.5);
    EXPECT_EQ(P::offsetA(s), 0.0);
}

// Another thread changes and reads parameters while frames are stabilised; each change is
// seen whole at a frame boundary and nothing races (run under ThreadSanitizer in CI).
TEST(Stabilise, ParameterCallsFromAnotherThread) {
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(ENABLE, 0.0f));
    Frame src = patterned(64, 48, YUV24);
    Frame dst;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread other([&] {
        int i = 0;
        while (!done.load()) {
            // Cycles through 1 to 1000, so a limit read outside that range was never written by
            // this loop.
            EXPECT_TRUE(s.setParam(X_OFFSET_LIMIT, static_cast<float>(1 + (i++ % 1000))));
            const float limit = s.getParam(X_OFFSET_LIMIT);
            EXPECT_GE(limit, 1.0f);
            EXPECT_LE(limit, 1000.0f);
            EXPECT_GE(s.getParam(PROCESSING_TIME_MKS), 0.0f);
            JitterquellParams p;
            s.getParams(p);
            EXPECT_FALSE(p.enable);
            ++reads;
        }
    });
    for (int frame = 0; frame < 300; ++frame) {
        ASSERT_TRUE(s.stabilise(src, dst));
        // Read on the thread that runs stabilise; the other thread goes through the public
        // parameter calls only.
        EXPECT_GE(P::cycleParams(s).xOffsetLimit, 1);
    }
    // The 300 small copies can finish before the other thread has got going, so wait for ten full
    // rounds to be sure the calls were exercised.
    while (reads.load() < 10) {
        std::this_thread::yield();
    }
    done = true;
    // The lambda holds references to s, done and reads, so the thread must end before they go out
    // of scope.
    other.join();
    EXPECT_EQ(std::memcmp(dst.data, src.data, src.size), 0);
}

}  // namespace
