#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "JitterquellOpenCv.h"
#include "TestSupport.h"

using namespace qv::quell;

namespace {

// Shaken frames are cut from a textured colour scene that reaches kMargin pixels beyond
// the picture on every side, so that no shaken frame shows an invented border.
constexpr int kMargin = 64;
constexpr int kFrames = 30;

cv::Mat colourScene(int width, int height) {
    return blurredNoise(height, width, CV_8UC3, 12345, 2.0);
}

struct Shake {
    double dx;     // content shift, source pixels, right
    double dy;     // content shift, source pixels, down
    double angle;  // content rotation about the picture centre, radians, clockwise
};

// Content of the unshaken picture moved by the shake: maps an unshaken position to its
// position in the shaken frame.
cv::Mat shakeMatrix(const Shake& k, int width, int height) {
    const double cx = width / 2.0;
    const double cy = height / 2.0;
    const double c = std::cos(k.angle);
    const double s = std::sin(k.angle);
    return (cv::Mat_<double>(2, 3) << c, -s, cx - c * cx + s * cy + k.dx, s, c,
            cy - s * cx - c * cy + k.dy);
}

cv::Mat shakenPicture(const cv::Mat& scene, const Shake& k, int width, int height) {
    cv::Mat m = shakeMatrix(k, width, height);
    m.at<double>(0, 2) -= kMargin * (m.at<double>(0, 0) + m.at<double>(0, 1));
    m.at<double>(1, 2) -= kMargin * (m.at<double>(1, 0) + m.at<double>(1, 1));
    cv::Mat out;
    cv::warpAffine(scene, out, m, cv::Size(width, height), cv::INTER_LINEAR);
    return out;
}

// Frame of the given format holding a BGR picture; chroma of the subsampled formats is
// taken from the top-left pixel of each 2 x 2 (or 2 x 1) group.
Frame toFrame(const cv::Mat& bgr, Fourcc fourcc) {
    const int w = bgr.cols;
    const int h = bgr.rows;
    Frame frame(static_cast<uint32_t>(w), static_cast<uint32_t>(h), fourcc);
    uint8_t* out = frame.data;
    cv::Mat converted;
    switch (fourcc) {
        case BGR24:
            std::memcpy(out, bgr.data, static_cast<size_t>(w) * h * 3);
            return frame;
        case RGB24:
            cv::cvtColor(bgr, converted, cv::COLOR_BGR2RGB);
            std::memcpy(out, converted.data, static_cast<size_t>(w) * h * 3);
            return frame;
        case GRAY:
            cv::cvtColor(bgr, converted, cv::COLOR_BGR2GRAY);
            std::memcpy(out, converted.data, static_cast<size_t>(w) * h);
            return frame;
        default:
            break;
    }
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
    auto at = [&](int x, int y, int channel) { return yuv.at<cv::Vec3b>(y, x)[channel]; };
    switch (fourcc) {
        case YUV24:
            std::memcpy(out, yuv.data, static_cast<size_t>(w) * h * 3);
            break;
        case YUYV:
        case UYVY:
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; x += 2) {
                    uint8_t* p = out + (static_cast<size_t>(y) * w + x) * 2;
                    const uint8_t quad[4] = {at(x, y, 0), at(x, y, 1), at(x + 1, y, 0),
                                             at(x, y, 2)};  // Y0 U Y1 V
                    if (fourcc == YUYV) {
                        std::memcpy(p, quad, 4);
                    } else {
                        const uint8_t swapped[4] = {quad[1], quad[0], quad[3], quad[2]};
                        std::memcpy(p, swapped, 4);
                    }
                }
            }
            break;
        default: {  // NV12, NV21, YU12, YV12
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    out[static_cast<size_t>(y) * w + x] = at(x, y, 0);
                }
            }
            uint8_t* chroma = out + static_cast<size_t>(w) * h;
            const size_t quarter = static_cast<size_t>(w / 2) * (h / 2);
            for (int y = 0; y < h / 2; ++y) {
                for (int x = 0; x < w / 2; ++x) {
                    const uint8_t u = at(2 * x, 2 * y, 1);
                    const uint8_t v = at(2 * x, 2 * y, 2);
                    const size_t i = static_cast<size_t>(y) * (w / 2) + x;
                    if (fourcc == NV12 || fourcc == NV21) {
                        uint8_t* p = chroma + static_cast<size_t>(y) * w + 2 * x;
                        p[0] = fourcc == NV12 ? u : v;
                        p[1] = fourcc == NV12 ? v : u;
                    } else {
                        chroma[i] = fourcc == YU12 ? u : v;
                        chroma[quarter + i] = fourcc == YU12 ? v : u;
                    }
                }
            }
            break;
        }
    }
    return frame;
}

// The luma (or, for RGB and BGR, the gray conversion) of a frame.
cv::Mat lumaOf(const Frame& frame) {
    const int w = static_cast<int>(frame.width);
    const int h = static_cast<int>(frame.height);
    cv::Mat luma(h, w, CV_8UC1);
    switch (frame.fourcc) {
        case RGB24:
            cv::cvtColor(cv::Mat(h, w, CV_8UC3, frame.data), luma, cv::COLOR_RGB2GRAY);
            break;
        case BGR24:
            cv::cvtColor(cv::Mat(h, w, CV_8UC3, frame.data), luma, cv::COLOR_BGR2GRAY);
            break;
        case YUV24:
            for (int i = 0; i < w * h; ++i) {
                luma.data[i] = frame.data[3 * i];
            }
            break;
        case YUYV:
        case UYVY: {
            const int first = frame.fourcc == YUYV ? 0 : 1;
            for (int i = 0; i < w * h; ++i) {
                luma.data[i] = frame.data[2 * i + first];
            }
            break;
        }
        default:  // GRAY and the planar and semi-planar formats start with the luma plane
            std::memcpy(luma.data, frame.data, static_cast<size_t>(w) * h);
            break;
    }
    return luma;
}

// Measures the motion of the picture from a reference to an image independently of the
// stabiliser (corner detection, tracking and a similarity fit away from the borders): the
// shift of the picture centre and the rotation.
class Instrument {
public:
    explicit Instrument(const cv::Mat& reference) : reference(reference) {
        const int border = reference.cols / 8;
        cv::Mat mask = cv::Mat::zeros(reference.size(), CV_8UC1);
        mask(cv::Rect(border, border, reference.cols - 2 * border, reference.rows - 2 * border))
            .setTo(255);
        cv::goodFeaturesToTrack(reference, from, 200, 0.01, 8, mask);
    }

    Shake measure(const cv::Mat& image) const;

private:
    cv::Mat reference;
    std::vector<cv::Point2f> from;
};

Shake Instrument::measure(const cv::Mat& image) const {
    std::vector<cv::Point2f> to;
    std::vector<uint8_t> status;
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(reference, image, from, to, status, error);
    std::vector<cv::Point2f> keptFrom;
    std::vector<cv::Point2f> keptTo;
    for (size_t i = 0; i < from.size(); ++i) {
        if (status[i]) {
            keptFrom.push_back(from[i]);
            keptTo.push_back(to[i]);
        }
    }
    EXPECT_GE(keptFrom.size(), 50u);
    const cv::Mat m = cv::estimateAffinePartial2D(keptFrom, keptTo, cv::noArray(), cv::RANSAC, 1.0);
    EXPECT_FALSE(m.empty());
    if (m.empty()) {
        return {1e9, 1e9, 1e9};
    }
    const double cx = reference.cols / 2.0;
    const double cy = reference.rows / 2.0;
    const double mx = m.at<double>(0, 0) * cx + m.at<double>(0, 1) * cy + m.at<double>(0, 2);
    const double my = m.at<double>(1, 0) * cx + m.at<double>(1, 1) * cy + m.at<double>(1, 2);
    return {mx - cx, my - cy, std::atan2(m.at<double>(1, 0), m.at<double>(0, 0))};
}

struct Case {
    const char* name;
    Fourcc fourcc;
    int type;
    bool rotate;  // shake by rotations as well as shifts
    int scaleFactor;
    int width;
    int height;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// Known shake: frame 0 is still; the others jump at random by whole pixels (formats moved
// by whole pixels) or fractions, and for rotating cases turn by up to 0.02 radians.
std::vector<Shake> shakes(const Case& k) {
    cv::RNG rng(777);
    std::vector<Shake> out{{0.0, 0.0, 0.0}};
    for (int i = 1; i < kFrames; ++i) {
        Shake s{rng.uniform(-10.0, 10.0), rng.uniform(-8.0, 8.0), 0.0};
        if (k.rotate) {
            s.angle = rng.uniform(-0.02, 0.02);
        } else {
            s.dx = std::round(s.dx);
            s.dy = std::round(s.dy);
        }
        out.push_back(s);
    }
    return out;
}

double centreShift(const Shake& s) {
    return std::hypot(s.dx, s.dy);
}

cv::Mat homogeneous(const cv::Mat& affine) {
    cv::Mat m = cv::Mat::eye(3, 3, CV_64F);
    affine.copyTo(m.rowRange(0, 2));
    return m;
}

// Where a held path leaves each frame. The path adds up the shifts of the image origin and
// the angles of the motions between consecutive frames, and the compensation turns about
// the origin; for shifts alone that restores the first picture exactly, while rotations
// leave a small second-order remainder that grows with the number of frames. The remainder
// is given as the shift of the picture centre and the angle.
std::vector<Shake> heldRemainder(const std::vector<Shake>& shake, int width, int height) {
    std::vector<Shake> out{{0.0, 0.0, 0.0}};
    double sumX = 0.0;
    double sumY = 0.0;
    double sumA = 0.0;
    for (size_t i = 1; i < shake.size(); ++i) {
        const cv::Mat current = homogeneous(shakeMatrix(shake[i], width, height));
        const cv::Mat step = current * homogeneous(shakeMatrix(shake[i - 1], width, height)).inv();
        sumX += step.at<double>(0, 2);
        sumY += step.at<double>(1, 2);
        sumA += std::atan2(step.at<double>(1, 0), step.at<double>(0, 0));
        const cv::Mat compensation = (cv::Mat_<double>(3, 3) << std::cos(-sumA), -std::sin(-sumA),
                                      -sumX, std::sin(-sumA), std::cos(-sumA), -sumY, 0, 0, 1);
        const cv::Mat left = compensation * current;
        const double cx = width / 2.0;
        const double cy = height / 2.0;
        out.push_back(
            {left.at<double>(0, 0) * cx + left.at<double>(0, 1) * cy + left.at<double>(0, 2) - cx,
             left.at<double>(1, 0) * cx + left.at<double>(1, 1) * cy + left.at<double>(1, 2) - cy,
             std::atan2(left.at<double>(1, 0), left.at<double>(0, 0))});
    }
    return out;
}

class HeldPicture : public ::testing::TestWithParam<Case> {};

// With every filter coefficient 1 the smoothed path stays where it was at the reset, so the
// stabiliser must hold each frame on the picture of the first.
TEST_P(HeldPicture, ShakeIsRemoved) {
    const Case& k = GetParam();
    JitterquellOpenCv stabiliser;
    ASSERT_TRUE(stabiliser.setParam(TYPE, static_cast<float>(k.type)));
    ASSERT_TRUE(stabiliser.setParam(SCALE_FACTOR, static_cast<float>(k.scaleFactor)));
    ASSERT_TRUE(stabiliser.setParam(X_FILTER_COEFF, 1.0f));
    ASSERT_TRUE(stabiliser.setParam(Y_FILTER_COEFF, 1.0f));
    ASSERT_TRUE(stabiliser.setParam(A_FILTER_COEFF, 1.0f));

    const cv::Mat scene = colourScene(k.width + 2 * kMargin, k.height + 2 * kMargin);
    const std::vector<Shake> shake = shakes(k);
    const std::vector<Shake> remainder = heldRemainder(shake, k.width, k.height);
    // Whole-pixel moves truncate the compensation toward zero: up to a pixel on each axis.
    const double tolerance = k.rotate ? 0.4 : 1.5;
    std::unique_ptr<Instrument> instrument;
    Frame dst;
    double shakeSquares = 0.0;
    double residualSquares = 0.0;
    for (int i = 0; i < kFrames; ++i) {
        const Frame src = toFrame(shakenPicture(scene, shake[i], k.width, k.height), k.fourcc);
        ASSERT_TRUE(stabiliser.stabilise(src, dst));
        ASSERT_EQ(dst.fourcc, k.fourcc);
        if (i == 0) {
            instrument = std::make_unique<Instrument>(lumaOf(src));
            continue;
        }
        // The measuring instrument sees the known shake in the source...
        const Shake seen = instrument->measure(lumaOf(src));
        EXPECT_NEAR(seen.dx, shake[i].dx, 0.3) << i;
        EXPECT_NEAR(seen.dy, shake[i].dy, 0.3) << i;
        EXPECT_NEAR(seen.angle, shake[i].angle, 0.002) << i;
        // ...and in the result no more than the held path leaves.
        const Shake left = instrument->measure(lumaOf(dst));
        EXPECT_NEAR(left.dx, remainder[i].dx, tolerance) << i;
        EXPECT_NEAR(left.dy, remainder[i].dy, tolerance) << i;
        EXPECT_NEAR(left.angle, remainder[i].angle, 0.002) << i;
        shakeSquares += centreShift(shake[i]) * centreShift(shake[i]);
        residualSquares += centreShift(left) * centreShift(left);
    }
    EXPECT_LT(std::sqrt(residualSquares), 0.25 * std::sqrt(shakeSquares));
}

INSTANTIATE_TEST_SUITE_P(Type1, HeldPicture,
                         ::testing::Values(Case{"gray", GRAY, 1, false, 1, 320, 240},
                                           Case{"rgb24", RGB24, 1, false, 1, 320, 240},
                                           Case{"bgr24", BGR24, 1, false, 1, 320, 240},
                                           Case{"yuv24", YUV24, 1, false, 1, 320, 240},
                                           Case{"yuv24_scale2", YUV24, 1, false, 2, 640, 480},
                                           Case{"yuyv", YUYV, 1, false, 1, 320, 240},
                                           Case{"uyvy", UYVY, 1, false, 1, 320, 240},
                                           Case{"nv12", NV12, 1, false, 1, 320, 240},
                                           Case{"nv21", NV21, 1, false, 1, 320, 240},
                                           Case{"yu12", YU12, 1, false, 1, 320, 240},
                                           Case{"yv12", YV12, 1, false, 1, 320, 240}),
                         caseName);

// Type 2 rotates GRAY and the 3-byte formats; the others are moved by whole pixels only,
// so they are shaken by whole-pixel shifts.
INSTANTIATE_TEST_SUITE_P(Type2, HeldPicture,
                         ::testing::Values(Case{"gray", GRAY, 2, true, 1, 320, 240},
                                           Case{"rgb24", RGB24, 2, true, 1, 320, 240},
                                           Case{"bgr24", BGR24, 2, true, 1, 320, 240},
                                           Case{"yuv24", YUV24, 2, true, 1, 320, 240},
                                           Case{"yuv24_scale2", YUV24, 2, true, 2, 640, 480},
                                           Case{"yuyv", YUYV, 2, false, 1, 320, 240},
                                           Case{"uyvy", UYVY, 2, false, 1, 320, 240},
                                           Case{"nv12", NV12, 2, false, 1, 320, 240},
                                           Case{"nv21", NV21, 2, false, 1, 320, 240},
                                           Case{"yu12", YU12, 2, false, 1, 320, 240},
                                           Case{"yv12", YV12, 2, false, 1, 320, 240}),
                         caseName);

class DefaultSmoothing : public ::testing::TestWithParam<Case> {};

// With the construction parameters (adaptive smoothing) the result follows the smoothed
// path, which for a still camera with random shake stays much closer to the first picture
// than the shaken frames do.
TEST_P(DefaultSmoothing, RemovesMostOfTheShake) {
    const Case& k = GetParam();
    JitterquellOpenCv stabiliser;
    ASSERT_TRUE(stabiliser.setParam(TYPE, static_cast<float>(k.type)));
    ASSERT_TRUE(stabiliser.setParam(SCALE_FACTOR, static_cast<float>(k.scaleFactor)));

    const cv::Mat scene = colourScene(k.width + 2 * kMargin, k.height + 2 * kMargin);
    const std::vector<Shake> shake = shakes(k);
    std::unique_ptr<Instrument> instrument;
    Frame dst;
    double shakeSquares = 0.0;
    double residualSquares = 0.0;
    double angleSquares = 0.0;
    double residualAngleSquares = 0.0;
    for (int i = 0; i < kFrames; ++i) {
        const Frame src = toFrame(shakenPicture(scene, shake[i], k.width, k.height), k.fourcc);
        ASSERT_TRUE(stabiliser.stabilise(src, dst));
        if (i == 0) {
            instrument = std::make_unique<Instrument>(lumaOf(src));
            continue;
        }
        const Shake left = instrument->measure(lumaOf(dst));
        shakeSquares += centreShift(shake[i]) * centreShift(shake[i]);
        residualSquares += centreShift(left) * centreShift(left);
        angleSquares += shake[i].angle * shake[i].angle;
        residualAngleSquares += left.angle * left.angle;
    }
    EXPECT_LT(std::sqrt(residualSquares), 0.5 * std::sqrt(shakeSquares));
    if (k.rotate) {
        EXPECT_LT(std::sqrt(residualAngleSquares), 0.5 * std::sqrt(angleSquares));
    }
    // The compensation of the last frame is published.
    float dX = 0.0f;
    float dY = 0.0f;
    float dA = 0.0f;
    stabiliser.getOffsets(dX, dY, dA);
    EXPECT_NE(dX, 0.0f);
    EXPECT_EQ(stabiliser.getParam(INSTANT_X_OFFSET), dX);
}

INSTANTIATE_TEST_SUITE_P(Table, DefaultSmoothing,
                         ::testing::Values(Case{"type1_yuv24", YUV24, 1, false, 1, 320, 240},
                                           Case{"type1_nv12_scale2", NV12, 1, false, 2, 640, 480},
                                           Case{"type2_yuv24", YUV24, 2, true, 1, 320, 240},
                                           Case{"type2_bgr24_scale2", BGR24, 2, true, 2, 640, 480}),
                         caseName);

}  // namespace
