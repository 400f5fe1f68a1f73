#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "TestSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// A type-0 stabiliser prepared at N x N from a source whose size gives the scales used
// below (640 x 480: 2.5 and 1.875 at N = 256; 1920 x 1080: 3.75 and 2.109375 at N = 512),
// with the state cleared. Frames are then fed straight into the gray frames, as
// prepareFrame leaves them, and measured.
class FftFixture {
public:
    explicit FftFixture(int n) {
        const Frame source(n == 256 ? 640 : 1920, n == 256 ? 480 : 1080, GRAY);
        P::cycleParams(s).type = TYPE_2D_FFT;
        P::cycleParams(s).scaleFactor = 1;
        P::prepareFrame(s, source);
        P::resetState(s);
    }

    // Writes the next gray frame and flips curIndex, then estimates.
    void feed(const cv::Mat& picture) {
        place(picture);
        P::instantA(s) = 7.0;  // overwritten with 0 by every estimate
        P::estimateFft(s);
    }

    void place(const cv::Mat& picture) {
        cv::Mat& gray = P::grayFrame(s, P::curIndex(s));
        ASSERT_EQ(picture.size(), gray.size());
        picture.copyTo(gray);
        P::curIndex(s) = 1 - P::curIndex(s);
    }

    JitterquellOpenCv s;
};

// Blurred seeded noise, stretched to the full byte range, with a margin around N x N.
cv::Mat texture(int n, int margin, uint64_t seed = 12345) {
    return blurredNoise(n + 2 * margin, n + 2 * margin, CV_8UC1, seed, 2.0);
}

// The N x N view of the texture whose content is moved by (dx, dy) from the centred view:
// current(x, y) = previous(x - dx, y - dy).
cv::Mat moved(const cv::Mat& big, int n, int dx, int dy) {
    const int margin = (big.cols - n) / 2;
    return big(cv::Rect(margin - dx, margin - dy, n, n)).clone();
}

struct MotionCase {
    const char* name;
    int n;
    int dx;  // processing pixels
    int dy;
    int32_t xLimit;
    int32_t yLimit;
    double instantX;  // source pixels
    double instantY;
};

class FftMotion : public ::testing::TestWithParam<MotionCase> {};

TEST_P(FftMotion, MeasuresTheShiftInSourcePixels) {
    const MotionCase& c = GetParam();
    FftFixture f(c.n);
    P::cycleParams(f.s).xOffsetLimit = c.xLimit;
    P::cycleParams(f.s).yOffsetLimit = c.yLimit;
    const cv::Mat big = texture(c.n, 32);

    f.feed(moved(big, c.n, 0, 0));
    EXPECT_EQ(P::instantX(f.s), 0.0) << "no previous spectrum after the reset";
    EXPECT_EQ(P::instantY(f.s), 0.0);

    f.feed(moved(big, c.n, c.dx, c.dy));
    EXPECT_EQ(P::instantX(f.s), c.instantX);
    EXPECT_EQ(P::instantY(f.s), c.instantY);
    EXPECT_EQ(P::instantA(f.s), 0.0);

    // The spectrum kept from this frame serves the next one: moving back measures the
    // opposite motion (limited the same way).
    f.feed(moved(big, c.n, 0, 0));
    EXPECT_EQ(P::instantX(f.s), -c.instantX);
    EXPECT_EQ(P::instantY(f.s), -c.instantY);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FftMotion,
    ::testing::Values(MotionCase{"n256_right_3", 256, 3, 0, 150, 150, 7.5, 0.0},
                      MotionCase{"n256_left_3", 256, -3, 0, 150, 150, -7.5, 0.0},
                      MotionCase{"n256_down_4", 256, 0, 4, 150, 150, 0.0, 7.5},
                      MotionCase{"n256_up_4", 256, 0, -4, 150, 150, 0.0, -7.5},
                      MotionCase{"n256_right_7_up_2", 256, 7, -2, 150, 150, 17.5, -3.75},
                      MotionCase{"n256_still", 256, 0, 0, 150, 150, 0.0, 0.0},
                      MotionCase{"n512_right_3", 512, 3, 0, 150, 150, 11.25, 0.0},
                      MotionCase{"n512_left_3", 512, -3, 0, 150, 150, -11.25, 0.0},
                      MotionCase{"n512_down_5", 512, 0, 5, 150, 150, 0.0, 10.546875},
                      MotionCase{"n512_up_5", 512, 0, -5, 150, 150, 0.0, -10.546875},
                      MotionCase{"n512_right_3_limited_to_10", 512, 3, 0, 10, 150, 10.0, 0.0},
                      MotionCase{"n512_left_3_limited_to_10", 512, -3, 0, 10, 150, -10.0, 0.0},
                      MotionCase{"n512_right_4_at_the_limit_15", 512, 4, 0, 15, 150, 15.0, 0.0},
                      MotionCase{"n256_up_8_limited_to_9", 256, 0, -8, 150, 9, 0.0, -9.0},
                      MotionCase{"n256_down_8_at_the_limit_15", 256, 0, 8, 150, 15, 0.0, 15.0}),
    [](const ::testing::TestParamInfo<MotionCase>& info) { return std::string(info.param.name); });

TEST(FftEstimate, IdenticalFramesGiveZero) {
    FftFixture f(256);
    const cv::Mat picture = moved(texture(256, 0, 99), 256, 0, 0);
    f.feed(picture);
    f.feed(picture);
    EXPECT_EQ(P::instantX(f.s), 0.0);
    EXPECT_EQ(P::instantY(f.s), 0.0);
    EXPECT_GT(P::correlation(f.s).at<float>(0, 0), 0.001f);
}

TEST(FftEstimate, FirstFrameAfterAResetGivesZero) {
    FftFixture f(256);
    const cv::Mat big = texture(256, 32);
    f.feed(moved(big, 256, 0, 0));
    f.feed(moved(big, 256, 5, 5));
    ASSERT_EQ(P::instantX(f.s), 12.5);
    P::resetState(f.s);
    f.feed(moved(big, 256, 0, 0));
    EXPECT_EQ(P::instantX(f.s), 0.0);
    EXPECT_EQ(P::instantY(f.s), 0.0);
    EXPECT_EQ(cv::countNonZero(P::correlation(f.s) != 0.0f), 0);
}

TEST(FftEstimate, WindowsTheCurrentFrameAndWritesIntoTheExistingImages) {
    FftFixture f(256);
    const cv::Mat big = texture(256, 32);
    const uchar* buffers[] = {P::windowed(f.s).data, P::spectrum(f.s, 0).data,
                              P::spectrum(f.s, 1).data, P::crossSpectrum(f.s).data,
                              P::correlation(f.s).data};
    f.feed(moved(big, 256, 0, 0));
    f.feed(moved(big, 256, 1, 2));

    const uchar* after[] = {P::windowed(f.s).data, P::spectrum(f.s, 0).data,
                            P::spectrum(f.s, 1).data, P::crossSpectrum(f.s).data,
                            P::correlation(f.s).data};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(after[i], buffers[i]) << "image " << i << " was re-created";
    }
    const cv::Mat& current = P::grayFrame(f.s, 1 - P::curIndex(f.s));
    const cv::Mat& window = P::hannWindow(f.s);
    const cv::Mat& windowed = P::windowed(f.s);
    for (int i = 0; i < 256 * 256; i += 97) {
        const float expected =
            (static_cast<float>(current.data[i]) / 255.0f - 0.5f) * window.ptr<float>()[i];
        ASSERT_EQ(windowed.ptr<float>()[i], expected) << i;
    }
    // The current spectrum is the transform of the windowed frame, kept for the next call.
    cv::Mat spectrum;
    cv::dft(windowed, spectrum, cv::DFT_COMPLEX_OUTPUT);
    EXPECT_EQ(cv::norm(spectrum, P::spectrum(f.s, 1 - P::curIndex(f.s)), cv::NORM_INF), 0.0);
}

// The previous spectrum is replaced by the transform of a single sample of height `height`
// at `at`; the correlation surface is then the windowed current frame scaled by `height` and
// moved back by `at`. The current frame is flat (128) with one white pixel in the middle, so
// the surface peaks, with about height / 2, at the middle minus `at`.
class CraftedPeak : public ::testing::Test {
protected:
    CraftedPeak() : f(256) {}

    void measure(cv::Point at, float height) {
        cv::Mat current(256, 256, CV_8UC1, cv::Scalar(128));
        current.at<uchar>(128, 128) = 255;
        f.place(current);
        cv::Mat sample = cv::Mat::zeros(256, 256, CV_32FC1);
        sample.at<float>(at) = height;
        cv::dft(sample, P::spectrum(f.s, P::curIndex(f.s)), cv::DFT_COMPLEX_OUTPUT);
        P::scaleX(f.s) = 1.0;
        P::scaleY(f.s) = 1.0;
        P::cycleParams(f.s).xOffsetLimit = 1024;
        P::cycleParams(f.s).yOffsetLimit = 1024;
        P::estimateFft(f.s);
    }

    FftFixture f;
};

TEST_F(CraftedPeak, ColumnsFromHalfTheWidthOnAreNegative) {
    const struct {
        int column;
        double shift;
    } cases[] = {{0, 0.0}, {1, 1.0}, {127, 127.0}, {128, -128.0}, {129, -127.0}, {255, -1.0}};
    for (const auto& c : cases) {
        measure(cv::Point((128 - c.column + 256) % 256, 128), 1.0f);
        EXPECT_EQ(P::instantX(f.s), c.shift) << "peak column " << c.column;
        EXPECT_EQ(P::instantY(f.s), 0.0) << "peak column " << c.column;
        // And the same along the rows.
        measure(cv::Point(128, (128 - c.column + 256) % 256), 1.0f);
        EXPECT_EQ(P::instantY(f.s), c.shift) << "peak row " << c.column;
        EXPECT_EQ(P::instantX(f.s), 0.0) << "peak row " << c.column;
    }
}

TEST_F(CraftedPeak, ShiftsAreScaledThenLimited) {
    measure(cv::Point(128 - 40, 128 + 3), 1.0f);  // peak at column 40, row 253
    EXPECT_EQ(P::instantX(f.s), 40.0);
    EXPECT_EQ(P::instantY(f.s), -3.0);

    P::scaleX(f.s) = 5.0;  // 40 processing pixels are 200 source pixels
    P::scaleY(f.s) = 50.0;
    P::cycleParams(f.s).xOffsetLimit = 150;
    P::cycleParams(f.s).yOffsetLimit = 150;
    f.place(P::grayFrame(f.s, 1 - P::curIndex(f.s)).clone());  // the same current frame again
    cv::Mat sample = cv::Mat::zeros(256, 256, CV_32FC1);
    sample.at<float>(cv::Point(128 - 40, 128 + 3)) = 1.0f;
    cv::dft(sample, P::spectrum(f.s, P::curIndex(f.s)), cv::DFT_COMPLEX_OUTPUT);
    P::estimateFft(f.s);
    EXPECT_EQ(P::instantX(f.s), 150.0);   // 200 limited
    EXPECT_EQ(P::instantY(f.s), -150.0);  // -150 stays
}

TEST_F(CraftedPeak, APeakBelowTheThresholdIsNoMotion) {
    // The white pixel's windowed value is 0.5 times a window weight just below 1.
    const float weight = P::hannWindow(f.s).at<float>(128, 128);
    measure(cv::Point(128 - 10, 128 - 20), 0.0009f / (0.5f * weight));
    double best = 0.0;
    cv::Point where;
    cv::minMaxLoc(P::correlation(f.s), nullptr, &best, nullptr, &where);
    EXPECT_NEAR(best, 0.0009, 1e-7);
    EXPECT_EQ(where, cv::Point(10, 20));
    EXPECT_EQ(P::instantX(f.s), 0.0);
    EXPECT_EQ(P::instantY(f.s), 0.0);

    measure(cv::Point(128 - 10, 128 - 20), 0.0011f / (0.5f * weight));
    EXPECT_EQ(P::instantX(f.s), 10.0);
    EXPECT_EQ(P::instantY(f.s), 20.0);
}

TEST_F(CraftedPeak, ANegativeSurfaceIsNoMotion) {
    // A negative sample turns the peak into a trough; nothing reaches the threshold.
    measure(cv::Point(100, 100), -1.0f);
    double lowest = 0.0;
    double best = 0.0;
    cv::minMaxLoc(P::correlation(f.s), &lowest, &best);
    EXPECT_LT(lowest, -0.4);
    EXPECT_LT(best, 1e-6);  // rounding noise where the window is zero
    EXPECT_EQ(P::instantX(f.s), 0.0);
    EXPECT_EQ(P::instantY(f.s), 0.0);
}

TEST_F(CraftedPeak, NotANumberNeverWins) {
    measure(cv::Point(100, 100), std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(P::correlation(f.s).at<float>(0, 0)));
    EXPECT_EQ(P::instantX(f.s), 0.0);
    EXPECT_EQ(P::instantY(f.s), 0.0);
    EXPECT_EQ(P::instantA(f.s), 0.0);
}

TEST(FftEstimate, ThroughPrepareFrameTheContentMotionKeepsItsSign) {
    // A 256 x 256 GRAY source is processed as it is (scale 1): content moved right by 6
    // and up by 2 source pixels measures +6, -2.
    JitterquellOpenCv s;
    P::cycleParams(s).type = TYPE_2D_FFT;
    P::cycleParams(s).scaleFactor = 1;
    const cv::Mat big = texture(256, 16, 4321);
    Frame a(256, 256, GRAY);
    Frame b(256, 256, GRAY);
    moved(big, 256, 0, 0).copyTo(cv::Mat(256, 256, CV_8UC1, a.data));
    moved(big, 256, 6, -2).copyTo(cv::Mat(256, 256, CV_8UC1, b.data));
    P::prepareFrame(s, a);
    P::estimateFft(s);
    EXPECT_EQ(P::instantX(s), 0.0);
    P::prepareFrame(s, b);
    P::estimateFft(s);
    EXPECT_EQ(P::instantX(s), 6.0);
    EXPECT_EQ(P::instantY(s), -2.0);
}

}  // namespace
