#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "TestSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// Seeded noise, blurred and stretched to the full range: deterministic and easy to track.
cv::Mat texture(int width, int height, uint64_t seed = 12345) {
    return blurredNoise(height, width, CV_8UC1, seed, 2.0);
}

// Similarity that turns by angle about the image centre, scales by scale about it, then
// shifts by (dx, dy): maps a previous position to the current one.
cv::Mat motion(double angle, double dx, double dy, double scale = 1.0) {
    const double cx = kWidth / 2.0;
    const double cy = kHeight / 2.0;
    const double c = scale * std::cos(angle);
    const double s = scale * std::sin(angle);
    cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, cx - c * cx + s * cy + dx, s, c,
                 cy - s * cx - c * cy + dy);
    return m;
}

// The textured scene extends kMargin pixels beyond the processing image on every side, so
// that a moved image shows real content at its borders.
constexpr int kMargin = 80;

const cv::Mat& scene() {
    static const cv::Mat image = texture(kWidth + 2 * kMargin, kHeight + 2 * kMargin);
    return image;
}

// The previous processing image: the middle of the scene.
cv::Mat still() {
    return scene()(cv::Rect(kMargin, kMargin, kWidth, kHeight)).clone();
}

// The current processing image: the previous one moved by m, with scene content all round.
cv::Mat moved(const cv::Mat& m) {
    cv::Mat fromScene = m.clone();
    fromScene.at<double>(0, 2) -= kMargin * (m.at<double>(0, 0) + m.at<double>(0, 1));
    fromScene.at<double>(1, 2) -= kMargin * (m.at<double>(1, 0) + m.at<double>(1, 1));
    cv::Mat out;
    cv::warpAffine(scene(), out, fromScene, cv::Size(kWidth, kHeight), cv::INTER_LINEAR);
    return out;
}

// A stabiliser whose working state holds two processing images of kWidth x kHeight and
// scratch arrays of exactly that many entries, as frame preparation would leave them.
class Flow : public ::testing::Test {
protected:
    void SetUp() override {
        P::procWidth(s) = kWidth;
        P::procHeight(s) = kHeight;
        const size_t n = static_cast<size_t>(kWidth) * kHeight;
        P::blockSumsArray(s).reset(new uint16_t[n]);
        P::cornerResponseArray(s).reset(new uint16_t[n]);
        P::grayFrame(s, 0) = cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(128));
        P::grayFrame(s, 1) = cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(128));
        JitterquellParams& p = P::cycleParams(s);
        p.scaleFactor = 1;
        p.xOffsetLimit = 150;
        p.yOffsetLimit = 150;
        p.aOffsetLimit = 0.2f;
        p.type = TYPE_3D;
        // Stale values: every case must overwrite them.
        P::instantX(s) = 7.0;
        P::instantY(s) = -7.0;
        P::instantA(s) = 0.07;
    }

    // previous goes where prepareFrame leaves the frame of the last cycle.
    void frames(const cv::Mat& previous, const cv::Mat& current, int curIndex = 1) {
        P::curIndex(s) = curIndex;
        previous.copyTo(P::grayFrame(s, curIndex));
        current.copyTo(P::grayFrame(s, 1 - curIndex));
    }

    void estimate() { P::estimateOpticalFlow(s); }
    double x() { return P::instantX(s); }
    double y() { return P::instantY(s); }
    double a() { return P::instantA(s); }

    void expectZero() {
        EXPECT_EQ(x(), 0.0);
        EXPECT_EQ(y(), 0.0);
        EXPECT_EQ(a(), 0.0);
    }

    JitterquellOpenCv s;
};

TEST_F(Flow, TextureGivesEnoughPoints) {
    const cv::Mat tex = still();
    const std::vector<cv::Point2f> points = P::detectFeatures(s, tex.data, kWidth, kHeight);
    EXPECT_GE(points.size(), 100u);
}

struct MotionCase {
    const char* name;
    int curIndex;
    double angle;
    double dx;
    double dy;
};

class FlowMotion : public Flow, public ::testing::WithParamInterface<MotionCase> {};

// For a rotation about the centre the shift of the image origin is the measured shift.
TEST_P(FlowMotion, MeasuresShiftAndRotationWithTheirSigns) {
    const MotionCase& k = GetParam();
    const cv::Mat tex = still();
    const cv::Mat m = motion(k.angle, k.dx, k.dy);
    frames(tex, moved(m), k.curIndex);
    estimate();
    EXPECT_NEAR(x(), m.at<double>(0, 2), 0.1);
    EXPECT_NEAR(y(), m.at<double>(1, 2), 0.1);
    EXPECT_NEAR(a(), k.angle, 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlowMotion,
    ::testing::Values(MotionCase{"right_down", 1, 0.0, 3.5, 2.25},
                      MotionCase{"left_up", 0, 0.0, -4.0, -1.5},
                      MotionCase{"clockwise", 1, 0.03, 0.0, 0.0},
                      MotionCase{"counter_clockwise_and_shift", 0, -0.025, 2.0, -3.0},
                      MotionCase{"clockwise_and_shift", 1, 0.01, -1.25, 5.5}),
    [](const ::testing::TestParamInfo<MotionCase>& info) { return std::string(info.param.name); });

TEST_F(Flow, ScaleFactorConvertsToSourcePixels) {
    const cv::Mat tex = still();
    const cv::Mat m = motion(0.02, 3.0, -2.0);
    frames(tex, moved(m));
    estimate();
    const double x1 = x();
    const double y1 = y();
    const double a1 = a();
    P::cycleParams(s).scaleFactor = 3;
    estimate();
    EXPECT_DOUBLE_EQ(x(), 3.0 * x1);
    EXPECT_DOUBLE_EQ(y(), 3.0 * y1);
    EXPECT_DOUBLE_EQ(a(), a1);  // the angle is not scaled
    EXPECT_NEAR(x(), 3.0 * m.at<double>(0, 2), 0.3);
    EXPECT_NEAR(y(), 3.0 * m.at<double>(1, 2), 0.3);
}

TEST_F(Flow, ShiftOnlyTypeReportsNoAngleButKeepsItInTheZoomTerm) {
    const cv::Mat tex = still();
    frames(tex, moved(motion(0.05, 2.0, 1.0)));
    estimate();
    const double x3 = x();
    const double y3 = y();
    EXPECT_NEAR(a(), 0.05, 0.001);
    P::cycleParams(s).type = TYPE_2D;
    estimate();
    EXPECT_EQ(a(), 0.0);
    // With the angle left out of the scale, 1 - cos(0.05) would move x by about 0.2.
    EXPECT_DOUBLE_EQ(x(), x3);
    EXPECT_DOUBLE_EQ(y(), y3);
}

struct ZoomCase {
    const char* name;
    double scale;
    double dx;
    double dy;
};

class FlowZoom : public Flow, public ::testing::WithParamInterface<ZoomCase> {};

// A zoom about the image centre moves the origin by width x (1 - s) / 2, which is not
// motion of the picture.
TEST_P(FlowZoom, ZoomAboutTheCentreIsNoShift) {
    const ZoomCase& k = GetParam();
    const cv::Mat tex = still();
    const cv::Mat m = motion(0.0, k.dx, k.dy, k.scale);
    frames(tex, moved(m));
    estimate();
    EXPECT_NEAR(x(), k.dx, 0.1);
    EXPECT_NEAR(y(), k.dy, 0.1);
    EXPECT_NEAR(a(), 0.0, 0.001);
    // The raw shift of the origin is far from it.
    EXPECT_GT(std::fabs(m.at<double>(0, 2) - k.dx), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Table, FlowZoom,
                         ::testing::Values(ZoomCase{"zoom_in", 1.04, 0.0, 0.0},
                                           ZoomCase{"zoom_out", 0.96, 0.0, 0.0},
                                           ZoomCase{"zoom_in_and_shift", 1.03, 2.5, -1.5}),
                         [](const ::testing::TestParamInfo<ZoomCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Flow, AngleBeyondTheLimitIsClamped) {
    const cv::Mat tex = still();
    for (double angle : {0.3, -0.3}) {
        frames(tex, moved(motion(angle, 0.0, 0.0)));
        estimate();
        EXPECT_EQ(a(), angle > 0 ? static_cast<double>(0.2f) : -static_cast<double>(0.2f)) << angle;
        P::cycleParams(s).type = TYPE_2D;
        estimate();
        EXPECT_EQ(a(), 0.0) << angle;
        P::cycleParams(s).type = TYPE_3D;
        P::cycleParams(s).aOffsetLimit = 1.0f;
        estimate();
        EXPECT_NEAR(a(), angle, 0.01) << angle;
        P::cycleParams(s).aOffsetLimit = 0.2f;
    }
}

TEST_F(Flow, ShiftBeyondTheLimitIsClamped) {
    // 25 processing pixels at scale factor 8 are 200 source pixels.
    const cv::Mat tex = still();
    P::cycleParams(s).scaleFactor = 8;
    for (double d : {25.0, -25.0}) {
        frames(tex, moved(motion(0.0, d, d / 2)));
        estimate();
        EXPECT_EQ(x(), d > 0 ? 150.0 : -150.0) << d;
        EXPECT_NEAR(y(), 4.0 * d, 0.8) << d;  // 100 is within its limit
        P::cycleParams(s).yOffsetLimit = 99;
        estimate();
        EXPECT_EQ(y(), d > 0 ? 99.0 : -99.0) << d;
        P::cycleParams(s).xOffsetLimit = 1024;
        estimate();
        EXPECT_NEAR(x(), 8.0 * d, 0.8) << d;
        P::cycleParams(s).xOffsetLimit = 150;
        P::cycleParams(s).yOffsetLimit = 150;
    }
}

TEST_F(Flow, FlatPreviousImageGivesZeroMotion) {
    const cv::Mat tex = still();
    frames(cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(77)), tex);
    estimate();
    expectZero();
}

TEST_F(Flow, FirstFrameAfterAResetGivesZeroMotion) {
    const cv::Mat tex = still();
    frames(tex, moved(motion(0.02, 3.0, 1.0)));
    estimate();
    ASSERT_NE(x(), 0.0);
    // The reset greys both frames; the next prepared frame lands in frame 0.
    P::resetState(s);
    tex.copyTo(P::grayFrame(s, 0));
    P::curIndex(s) = 1;
    estimate();
    expectZero();
}

TEST_F(Flow, IdenticalFramesGiveZeroMotion) {
    const cv::Mat tex = still();
    frames(tex, tex);
    estimate();
    EXPECT_NEAR(x(), 0.0, 1e-6);
    EXPECT_NEAR(y(), 0.0, 1e-6);
    EXPECT_NEAR(a(), 0.0, 1e-9);
}

// Single bright blocks on a dark background, one in each of the first count selection cells
// (8 x 6 blocks at 320 x 240), so the detector finds exactly count points.
cv::Mat brightBlocks(int count) {
    cv::Mat image(kHeight, kWidth, CV_8UC1, cv::Scalar(20));
    for (int i = 0; i < count; ++i) {
        const int cellRow = i / 12;
        const int cellCol = i % 12;
        const int blockRow = cellRow * 6 + 3;
        const int blockCol = cellCol * 8 + 4;
        image(cv::Rect(3 * blockCol, 3 * blockRow, 3, 3)).setTo(220);
    }
    return image;
}

TEST_F(Flow, FifteenPointsAreTooFewSixteenAreEnough) {
    for (int count : {15, 16}) {
        const cv::Mat blocks = brightBlocks(count);
        ASSERT_EQ(P::detectFeatures(s, blocks.data, kWidth, kHeight).size(),
                  static_cast<size_t>(count));
        cv::Mat shifted;
        const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 1, 1);
        cv::warpAffine(blocks, shifted, m, blocks.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar(20));
        frames(blocks, shifted);
        P::instantX(s) = 7.0;
        estimate();
        if (count == 15) {
            expectZero();
        } else {
            EXPECT_NEAR(x(), 2.0, 0.2);
            EXPECT_NEAR(y(), 1.0, 0.2);
        }
    }
}

TEST_F(Flow, ReadsTheCycleSnapshotNotTheLiveParameters) {
    const cv::Mat tex = still();
    const cv::Mat m = motion(0.3, 3.0, 0.0);
    frames(tex, moved(m));
    P::liveParams(s).scaleFactor = 8;
    P::liveParams(s).xOffsetLimit = 1;
    P::liveParams(s).aOffsetLimit = 1.0f;
    P::liveParams(s).type = TYPE_2D;
    estimate();
    EXPECT_EQ(a(), static_cast<double>(0.2f));
    EXPECT_NEAR(x(), m.at<double>(0, 2), 0.5);
}

TEST_F(Flow, WorkingStateWithoutImagesGivesZeroMotion) {
    P::grayFrame(s, 0).release();
    estimate();
    expectZero();
    JitterquellOpenCv fresh;  // nothing prepared yet: 0 x 0, no images, no scratch
    P::instantX(fresh) = 1.0;
    P::estimateOpticalFlow(fresh);
    EXPECT_EQ(P::instantX(fresh), 0.0);
}

}  // namespace
