#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"
#include "TestSupport.h"

using namespace qv::quell;

// A synthetic clip through `stabilise` with type 0: every source frame is a 640 x 480 view
// of one large textured picture, taken at a known position. The motion left in the output
// is measured independently of the stabiliser, by phase correlation of consecutive outputs.
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kMeasured = 256;  // side of the central square that is measured

// Blurred seeded noise, stretched to the full byte range.
cv::Mat scene(uint64_t seed) {
    return blurredNoise(kHeight + 200, kWidth + 280, CV_8UC1, seed, 3.0);
}

// Writes the view of the scene whose top-left corner is at `origin` into a frame of the
// format: the luma is the scene, the chroma a flat 128.
void fillFrame(const cv::Mat& big, cv::Point origin, Frame& f) {
    const cv::Mat view = big(cv::Rect(origin.x, origin.y, kWidth, kHeight));
    std::memset(f.data, 128, f.size);
    if (f.fourcc == YUV24) {
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t* in = view.ptr<uint8_t>(y);
            uint8_t* out = f.data + static_cast<size_t>(y) * kWidth * 3;
            for (int x = 0; x < kWidth; ++x) {
                out[3 * x] = in[x];
            }
        }
    } else if (f.fourcc == YUYV) {
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t* in = view.ptr<uint8_t>(y);
            uint8_t* out = f.data + static_cast<size_t>(y) * kWidth * 2;
            for (int x = 0; x < kWidth; ++x) {
                out[2 * x] = in[x];
            }
        }
    } else {  // the luma plane comes first
        view.copyTo(cv::Mat(kHeight, kWidth, CV_8UC1, f.data));
    }
}

// The central part of the frame's luma as floats, away from the borders that the
// compensation uncovers.
cv::Mat centralLuma(const Frame& f) {
    cv::Mat luma(kHeight, kWidth, CV_8UC1);
    if (f.fourcc == YUV24) {
        cv::extractChannel(cv::Mat(kHeight, kWidth, CV_8UC3, f.data), luma, 0);
    } else if (f.fourcc == YUYV) {
        cv::extractChannel(cv::Mat(kHeight, kWidth, CV_8UC2, f.data), luma, 0);
    } else {
        cv::Mat(kHeight, kWidth, CV_8UC1, f.data).copyTo(luma);
    }
    cv::Mat centre;
    luma(cv::Rect((kWidth - kMeasured) / 2, (kHeight - kMeasured) / 2, kMeasured, kMeasured))
        .convertTo(centre, CV_32F);
    return centre;
}

// Motion of the picture content from one frame to the next (positive right and down).
class MotionMeter {
public:
    MotionMeter() { cv::createHanningWindow(window_, cv::Size(kMeasured, kMeasured), CV_32F); }
    cv::Point2d operator()(const cv::Mat& previous, const cv::Mat& current) const {
        return cv::phaseCorrelate(previous, current, window_);
    }

private:
    cv::Mat window_;
};

double rms(const std::vector<cv::Point2d>& motions) {
    double sum = 0.0;
    for (const cv::Point2d& m : motions) {
        sum += m.dot(m);
    }
    return std::sqrt(sum / static_cast<double>(motions.size()));
}

struct Clip {
    std::vector<cv::Point2d> input;   // measured content motion of the sources
    std::vector<cv::Point2d> output;  // measured content motion of the results
    std::vector<cv::Point2d> known;   // content motion put into the sources
};

// Runs the views at `origins` through a new type-0 stabiliser with its default settings.
Clip runClip(Fourcc fourcc, const std::vector<cv::Point>& origins) {
    const cv::Mat big = scene(2024);
    JitterquellOpenCv s;
    EXPECT_TRUE(s.setParam(TYPE, 0.0f));
    Frame src(kWidth, kHeight, fourcc);
    Frame dst;
    const MotionMeter meter;
    Clip clip;
    cv::Mat previousIn;
    cv::Mat previousOut;
    for (size_t i = 0; i < origins.size(); ++i) {
        fillFrame(big, origins[i], src);
        EXPECT_TRUE(s.stabilise(src, dst));
        EXPECT_EQ(dst.fourcc, fourcc);
        const cv::Mat in = centralLuma(src);
        const cv::Mat out = centralLuma(dst);
        if (i > 0) {
            clip.input.push_back(meter(previousIn, in));
            clip.output.push_back(meter(previousOut, out));
            // The view moving right means the content moving left.
            clip.known.push_back(cv::Point2d(origins[i - 1] - origins[i]));
        }
        previousIn = in;
        previousOut = out;
    }
    return clip;
}

class Type0EndToEnd : public ::testing::TestWithParam<Fourcc> {};

TEST_P(Type0EndToEnd, ShakeIsTakenOut) {
    // The camera shakes by up to 12 pixels either way around a fixed point.
    cv::RNG rng(777);
    std::vector<cv::Point> origins;
    for (int i = 0; i < 150; ++i) {
        origins.emplace_back(140 + rng.uniform(-12, 13), 100 + rng.uniform(-12, 13));
    }
    const Clip clip = runClip(GetParam(), origins);

    // The meter sees the motion that went in.
    for (size_t i = 0; i < clip.known.size(); ++i) {
        ASSERT_NEAR(clip.input[i].x, clip.known[i].x, 0.25) << "frame " << i + 1;
        ASSERT_NEAR(clip.input[i].y, clip.known[i].y, 0.25) << "frame " << i + 1;
    }
    // After a short settling, the shake left in the output is a small fraction of the input.
    const std::vector<cv::Point2d> in(clip.known.begin() + 10, clip.known.end());
    const std::vector<cv::Point2d> out(clip.output.begin() + 10, clip.output.end());
    const double shakeIn = rms(in);
    const double shakeOut = rms(out);
    RecordProperty("shake_in", std::to_string(shakeIn));
    RecordProperty("shake_out", std::to_string(shakeOut));
    EXPECT_GT(shakeIn, 9.0);
    EXPECT_LT(shakeOut, 0.2 * shakeIn) << "shake in " << shakeIn << ", out " << shakeOut;
}

TEST_P(Type0EndToEnd, SlowPanPassesThrough) {
    // The camera pans 2 pixels right and 1 down per frame: the content moves left and up.
    std::vector<cv::Point> origins;
    for (int i = 0; i < 120; ++i) {
        origins.emplace_back(20 + 2 * i, 40 + i);
    }
    const Clip clip = runClip(GetParam(), origins);

    // Once the smoothed path has caught up, the output moves with the pan.
    cv::Point2d inSum(0.0, 0.0);
    cv::Point2d outSum(0.0, 0.0);
    for (size_t i = 40; i < clip.known.size(); ++i) {
        inSum += clip.known[i];
        outSum += clip.output[i];
    }
    RecordProperty("pan_ratio_x", std::to_string(outSum.x / inSum.x));
    RecordProperty("pan_ratio_y", std::to_string(outSum.y / inSum.y));
    EXPECT_NEAR(outSum.x / inSum.x, 1.0, 0.15) << "pan in " << inSum << ", out " << outSum;
    EXPECT_NEAR(outSum.y / inSum.y, 1.0, 0.15) << "pan in " << inSum << ", out " << outSum;
}

INSTANTIATE_TEST_SUITE_P(Formats, Type0EndToEnd, ::testing::Values(YUV24, YU12, NV12, YUYV),
                         [](const ::testing::TestParamInfo<Fourcc>& info) {
                             switch (info.param) {
                                 case YUV24:
                                     return std::string("YUV24");
                                 case YU12:
                                     return std::string("YU12");
                                 case NV12:
                                     return std::string("NV12");
                                 default:
                                     return std::string("YUYV");
                             }
                         });

}  // namespace
