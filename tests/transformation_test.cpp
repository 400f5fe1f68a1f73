/*
 * Checks how a picture is moved: by whole-pixel row copies, by a bilinear warp or by a plain copy,
 * depending on type, format, offsets and constants. Most tests set parameters and offsets through
 * the probe, run the transform into a prefilled destination and compare the bytes with
 * translateByFormat or cv::warpAffine over the same background. The offsets are both input and
 * output: the transform replaces them with what it records, so a test that repeats a case has to
 * set them again. What dst held before also matters, since a transparent border keeps it. The last
 * tests go through setParam and stabilise instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "TestSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

constexpr uint8_t kSentinel = 0xFF;  // never produced by the source pattern
constexpr double kPi = 3.14159265358979323846;

// Source bytes from 1 to 251 that encode their position in the buffer.
Frame patterned(uint32_t w, uint32_t h, Fourcc f) {
    Frame frame(w, h, f);
    for (uint32_t i = 0; i < frame.size; ++i) {
        // The second term breaks the period of 251. Without it byte 251 would equal byte 0, which
        // is 1; with it byte 251 is (1757 + 26) % 251 + 1 = 27. No byte is 0 or 0xFF, so copied
        // pixels differ from both a cleared and an untouched border.
        frame.data[i] = static_cast<uint8_t>((i * 7 + (i / 97) * 13) % 251 + 1);
    }
    // These differ from the 21 and 22 set by filled, so a test can tell whether dst took over the
    // source's metadata or kept its own.
    frame.metaA = 11;
    frame.metaB = 12;
    return frame;
}

// A seeded random picture, blurred so that bilinear samples differ from their neighbours
// by a few levels only.
Frame textured(uint32_t w, uint32_t h, Fourcc f) {
    // Any format other than GRAY is laid out as three bytes per pixel, so f must be GRAY or a
    // packed 24-bit format.
    const int type = f == GRAY ? CV_8UC1 : CV_8UC3;
    cv::Mat picture(static_cast<int>(h), static_cast<int>(w), type);
    cv::RNG rng(12345);
    // The bound is exclusive, so values stay at or below 250, and blurring cannot raise the
    // maximum. The sentinel 0xFF therefore does not occur in the picture.
    rng.fill(picture, cv::RNG::UNIFORM, 0, 251);
    cv::GaussianBlur(picture, picture, cv::Size(3, 3), 0.8);
    Frame frame(w, h, f);
    // A single copy is enough because a newly allocated matrix has no gaps between its rows.
    std::memcpy(frame.data, picture.data, frame.size);
    frame.metaA = 11;
    frame.metaB = 12;
    return frame;
}

// Used both for destinations with known earlier content and for the background of expected frames.
Frame filled(uint32_t w, uint32_t h, Fourcc f, uint8_t value) {
    Frame frame(w, h, f);
    std::memset(frame.data, value, frame.size);
    frame.metaA = 21;
    frame.metaB = 22;
    return frame;
}

// Wraps the frame's bytes without copying, so the frame must outlive the matrix, and writes go
// through even though f is const. Correct for GRAY and packed 24-bit formats with no row padding.
cv::Mat header(const Frame& f) {
    return cv::Mat(static_cast<int>(f.height), static_cast<int>(f.width),
                   f.fourcc == GRAY ? CV_8UC1 : CV_8UC3, f.data);
}

// What cv::warpAffine makes of src over a destination filled with `background`.
Frame warpedReference(const Frame& src, const cv::Matx23d& m, uint8_t background) {
    Frame expected = filled(src.width, src.height, src.fourcc, background);
    cv::Mat to = header(expected);
    // Without WARP_INVERSE_MAP the matrix is the forward one, from source to destination.
    // BORDER_TRANSPARENT leaves unreached pixels alone, so the background stands for the border: 0
    // when cleared, the sentinel when kept. The header already has the right size and type, so the
    // result lands in the buffer of expected.
    cv::warpAffine(header(src), to, cv::Mat(m), to.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT,
                   cv::Scalar());
    return expected;
}

// Centre of mass of the bytes above 100 in the first channel.
cv::Point2d brightCentre(const Frame& f) {
    const uint32_t channels = f.fourcc == GRAY ? 1 : 3;
    double sx = 0.0;
    double sy = 0.0;
    double sw = 0.0;
    for (uint32_t y = 0; y < f.height; ++y) {
        for (uint32_t x = 0; x < f.width; ++x) {
            const double v = f.data[(y * f.width + x) * channels];
            // Drops the faint fringe that interpolation leaves around a bright spot. If nothing
            // exceeds 100 the result is (-1, -1), which lies outside the picture and so fails a
            // comparison with a position inside it.
            if (v > 100) {
                sx += v * x;
                sy += v * y;
                sw += v;
            }
        }
    }
    return sw > 0 ? cv::Point2d(sx / sw, sy / sw) : cv::Point2d(-1, -1);
}

// A dark picture with one bright 3 x 3 blob centred on (cx, cy) in every channel.
Frame blob(uint32_t w, uint32_t h, Fourcc f, uint32_t cx, uint32_t cy) {
    Frame frame = filled(w, h, f, 0);
    const uint32_t channels = f == GRAY ? 1 : 3;
    // The centre must be at least one pixel from each edge. The coordinates are unsigned, so cx or
    // cy of 0 would wrap around in the subtraction.
    for (uint32_t y = cy - 1; y <= cy + 1; ++y) {
        for (uint32_t x = cx - 1; x <= cx + 1; ++x) {
            for (uint32_t c = 0; c < channels; ++c) {
                frame.data[(y * w + x) * channels + c] = 200;
            }
        }
    }
    return frame;
}

// Holds one stabiliser per test and reaches its internals through the probe. A call goes
// setParams, setOffsets, transform, and the recorded offsets are read back from s afterwards.
class Transform : public ::testing::Test {
protected:
    // Writes the fields directly, bypassing setParam. Constants that are left out go back to 0, so
    // values from an earlier call in the same test do not carry over.
    void setParams(int32_t type, bool transparent, int32_t constX = 0, int32_t constY = 0,
                   float constA = 0.0f) {
        JitterquellParams& p = P::cycleParams(s);
        p.type = type;
        p.transparentBorder = transparent;
        p.constXOffset = constX;
        p.constYOffset = constY;
        p.constAOffset = constA;
    }
    void setOffsets(double x, double y, double a) {
        P::offsetX(s) = x;
        P::offsetY(s) = y;
        P::offsetA(s) = a;
    }
    void transform(const Frame& src, Frame& dst) { P::transformFrame(s, src, dst); }

    JitterquellOpenCv s;
};

// Whole-pixel moves: the transform of types 0 and 1, and of every format that is never
// warped. The picture must equal the row copies of the translation by (dx, dy), over the
// earlier content with a transparent border and over zeros otherwise.
struct WholePixelCase {
    const char* name;
    Fourcc fourcc;
    uint32_t w;
    uint32_t h;
    int32_t type;
    int32_t constX;
    int32_t constY;
    // Offsets as they stand before the call. The shift is offset plus constant, cut toward zero:
    // 0.25 with a constant of -1 makes -0.75 and moves by 0, while -3.9 moves by -3.
    double offX;
    double offY;
    double offA;
    int32_t dx;  // expected whole-pixel shift
    int32_t dy;
    double recX;  // expected recorded offsets
    double recY;
    // In radians. The table expects 0 for types 0 and 1, and for type 2 the given angle brought
    // into the half turn either side of zero, so 3 pi / 2 is recorded as -pi / 2.
    double recA;
};

// Takes the parameter interface separately because Transform already derives from testing::Test.
// TestWithParam would bring in a second Test base.
class WholePixel : public Transform, public ::testing::WithParamInterface<WholePixelCase> {};

TEST_P(WholePixel, MovesByTruncatedOffsetsAndRecordsTheTransform) {
    const WholePixelCase& c = GetParam();
    const Frame src = patterned(c.w, c.h, c.fourcc);
    for (const bool transparent : {true, false}) {
        SCOPED_TRACE(transparent ? "transparent border" : "cleared border");
        setParams(c.type, transparent, c.constX, c.constY);
        // Has to be inside the loop. The transform stores the sum, so in the case with offset 1.5
        // and constant 5 a second pass would otherwise start from 6.5 and record 11.5.
        setOffsets(c.offX, c.offY, c.offA);
        Frame dst = filled(c.w, c.h, c.fourcc, kSentinel);
        uint8_t* const buffer = dst.data;
        Frame expected = filled(c.w, c.h, c.fourcc, transparent ? kSentinel : 0);
        // Must report success for every row of the table, including shifts beyond the picture,
        // because expected then holds the bytes and metadata that the transform is compared with.
        ASSERT_TRUE(translateByFormat(src, expected, c.dx, c.dy));

        transform(src, dst);

        // The same address shows that the picture was written into the caller's buffer and not
        // into a new one.
        EXPECT_EQ(dst.data, buffer);
        ASSERT_EQ(dst.size, expected.size);
        EXPECT_EQ(std::memcmp(dst.data, expected.data, dst.size), 0);
        EXPECT_EQ(dst.metaA, expected.metaA);
        EXPECT_EQ(dst.metaB, expected.metaB);
        EXPECT_DOUBLE_EQ(P::offsetX(s), c.recX);
        EXPECT_DOUBLE_EQ(P::offsetY(s), c.recY);
        EXPECT_NEAR(P::offsetA(s), c.recA, 1e-12);
    }
}

// The rows cover truncation in both directions, added constants, an angle that types 0 and 1 drop,
// and formats that are shifted even with type 2. The refused rows use 100 pixels on a 16-pixel
// width, and values such as 1e10 that do not fit int32_t, for which the expected shift is the
// smallest int32_t.
INSTANTIATE_TEST_SUITE_P(
    Table, WholePixel,
    ::testing::Values(
        WholePixelCase{"gray_type1_truncates", GRAY, 16, 8, 1, 0, 0, 2.7, -2.7, 0.0, 2, -2, 2.7,
                       -2.7, 0.0},
        WholePixelCase{"gray_type0_adds_constant", GRAY, 16, 8, 0, 5, 0, 1.5, 0.0, 0.0, 6, 0, 6.5,
                       0.0, 0.0},
        WholePixelCase{"gray_type1_angle_ignored", GRAY, 16, 8, 1, 0, 0, -1.0, 1.0, 0.5, -1, 1,
                       -1.0, 1.0, 0.0},
        WholePixelCase{"yuv24_type1_const_y", YUV24, 12, 6, 1, 0, -1, -3.9, 0.25, 0.0, -3, 0, -3.9,
                       -0.75, 0.0},
        WholePixelCase{"rgb24_type0", RGB24, 10, 6, 0, 0, 0, 1.0, 2.0, 0.0, 1, 2, 1.0, 2.0, 0.0},
        WholePixelCase{"bgr24_type1", BGR24, 10, 6, 1, 0, 0, -2.0, -1.0, 0.0, -2, -1, -2.0, -1.0,
                       0.0},
        WholePixelCase{"nv12_type2_rotation_not_applied", NV12, 16, 8, 2, 0, 0, 4.0, 0.0, 0.1, 4, 0,
                       4.0, 0.0, 0.1},
        WholePixelCase{"nv12_type0_const_y", NV12, 16, 8, 0, 0, 3, 0.0, -0.5, 0.0, 0, 2, 0.0, 2.5,
                       0.0},
        WholePixelCase{"nv21_type1_made_even", NV21, 16, 8, 1, 0, 0, -3.0, 1.0, 0.0, -3, 1, -3.0,
                       1.0, 0.0},
        WholePixelCase{"yu12_type2_three_half_pi", YU12, 16, 8, 2, 0, 0, 0.0, 1.0, 3 * kPi / 2, 0,
                       1, 0.0, 1.0, -kPi / 2},
        WholePixelCase{"yv12_type2_odd_width", YV12, 15, 6, 2, 0, 0, 3.5, 0.0, 0.2, 3, 0, 3.5, 0.0,
                       0.2},
        WholePixelCase{"yuyv_type1_made_even", YUYV, 8, 4, 1, 0, 0, -1.0, 0.0, 0.0, -1, 0, -1.0,
                       0.0, 0.0},
        WholePixelCase{"uyvy_type2", UYVY, 12, 4, 2, 0, 0, 2.2, -1.0, -0.3, 2, -1, 2.2, -1.0, -0.3},
        WholePixelCase{"gray_refused_too_large", GRAY, 16, 8, 1, 0, 0, 100.0, 0.0, 0.0, 100, 0,
                       100.0, 0.0, 0.0},
        WholePixelCase{"gray_refused_unrepresentable", GRAY, 16, 8, 0, 0, 0, 1e10, 0.0, 0.0,
                       std::numeric_limits<int32_t>::min(), 0, 1e10, 0.0, 0.0},
        WholePixelCase{"nv12_refused_negative_unrepresentable", NV12, 16, 8, 1, 0, 0, 0.0, -3e9,
                       0.0, 0, std::numeric_limits<int32_t>::min(), 0.0, -3e9, 0.0}),
    [](const ::testing::TestParamInfo<WholePixelCase>& info) { return info.param.name; });

// Checks positions directly against the source, without translateByFormat, so a mistake shared by
// the transform and that helper would still show.
TEST_F(Transform, GrayShiftPutsEachSourcePixelWhereTheTruncatedOffsetsSay) {
    // offsetX 2.7 and offsetY -2.7: dst(x, y) = src(x - 2, y + 2); the uncovered border
    // (first two columns, last two rows) is cleared.
    const Frame src = patterned(16, 8, GRAY);
    Frame dst = filled(16, 8, GRAY, kSentinel);
    setParams(1, false);
    setOffsets(2.7, -2.7, 0.0);
    transform(src, dst);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            const uint8_t got = dst.data[y * 16 + x];
            // Rows 0 to 5 are covered, since y + 2 must stay below 8. For example dst(2, 0) comes
            // from src(0, 2).
            if (x >= 2 && y + 2 < 8) {
                EXPECT_EQ(got, src.data[(y + 2) * 16 + x - 2]) << x << "," << y;
            } else {
                EXPECT_EQ(got, 0) << x << "," << y;
            }
        }
    }
}

TEST_F(Transform, NoMotionCopiesTheSourceAndIgnoresTheConstants) {
    // One format for each kind of layout: single plane, packed 24-bit, interleaved chroma, planar
    // chroma and packed 4:2:2.
    for (const Fourcc f : {GRAY, YUV24, NV12, YU12, YUYV}) {
        SCOPED_TRACE(fourccName(f));
        setParams(2, false, 10, -3, 0.1f);
        // Negative zero compares equal to zero, so it has to count as no motion too. If the
        // constants were applied here, the picture would move by 10 and -3 and turn by 0.1.
        setOffsets(0.0, -0.0, 0.0);
        const Frame src = patterned(16, 8, f);
        Frame dst = filled(16, 8, f, kSentinel);
        transform(src, dst);
        ASSERT_EQ(dst.size, src.size);
        EXPECT_EQ(std::memcmp(dst.data, src.data, src.size), 0);
        // The copy brings the source's metadata along, replacing the 21 and 22 that dst started
        // with.
        EXPECT_EQ(dst.metaA, 11u);
        EXPECT_EQ(dst.metaB, 12u);
        EXPECT_EQ(P::offsetX(s), 0.0);
        EXPECT_EQ(P::offsetY(s), 0.0);
        EXPECT_EQ(P::offsetA(s), 0.0);
    }
}

// NaN compares unequal to zero, so this is not the no-motion case, and converting it to an integer
// is undefined in C++. The result must be the source picture, while the offsets are still recorded
// as given, including the 1.0 for y.
TEST_F(Transform, NanOffsetIsRefusedAndCopiesTheSource) {
    const Frame src = patterned(16, 8, GRAY);
    Frame dst = filled(16, 8, GRAY, kSentinel);
    setParams(1, false);
    setOffsets(std::nan(""), 1.0, 0.0);
    transform(src, dst);
    EXPECT_EQ(std::memcmp(dst.data, src.data, src.size), 0);
    EXPECT_EQ(dst.metaA, 11u);
    EXPECT_TRUE(std::isnan(P::offsetX(s)));
    EXPECT_EQ(P::offsetY(s), 1.0);
}

TEST_F(Transform, HalfPixelShiftIsBilinearForType2) {
    // YUV24 with offsetA 0 and offsetX 0.5 is warped, not copied by rows.
    const Frame src = textured(24, 16, YUV24);
    for (const bool transparent : {true, false}) {
        SCOPED_TRACE(transparent ? "transparent border" : "cleared border");
        setParams(2, transparent);
        setOffsets(0.5, 0.0, 0.0);
        Frame dst = filled(24, 16, YUV24, kSentinel);
        uint8_t* const buffer = dst.data;
        // The forward matrix moves pixels right by 0.5, so dst(x) is sampled at src(x - 0.5),
        // halfway between source columns x - 1 and x.
        const Frame expected =
            warpedReference(src, cv::Matx23d(1, 0, 0.5, 0, 1, 0), transparent ? kSentinel : 0);

        transform(src, dst);

        EXPECT_EQ(dst.data, buffer);  // written straight into dst's buffer
        EXPECT_EQ(dst.metaA, 21u);    // a transform writes pixel bytes only
        EXPECT_EQ(std::memcmp(dst.data, expected.data, dst.size), 0);
        // Pixels are the mean of the two source pixels they straddle, and many of them differ
        // from both (no whole-pixel copy). The last row is left out: its bilinear
        // neighbourhood reaches below the source, so the transparent warp skips it.
        int between = 0;
        for (uint32_t y = 0; y < 15; ++y) {
            for (uint32_t x = 1; x < 24; ++x) {
                for (uint32_t c = 0; c < 3; ++c) {
                    const int a = src.data[(y * 24 + x - 1) * 3 + c];
                    const int b = src.data[(y * 24 + x) * 3 + c];
                    const int got = dst.data[(y * 24 + x) * 3 + c];
                    // Doubling avoids a fraction and allows one level of rounding either side of
                    // the mean. With a = 10 and b = 13 the results 11 and 12 pass, while 10 and 13
                    // give a difference of 3 and fail.
                    ASSERT_LE(std::abs(2 * got - (a + b)), 2) << x << "," << y;
                    between += (got != a && got != b) ? 1 : 0;
                }
            }
        }
        // Out of 15 * 23 * 3 = 1035 samples. Neighbours that are equal or one level apart cannot
        // give a value strictly between them, so the bound is far below the total.
        EXPECT_GT(between, 100);
        // Column 0 samples the source at x = -0.5: outside, so not written by the warp.
        EXPECT_EQ(dst.data[0], transparent ? kSentinel : 0);
        EXPECT_EQ(P::offsetX(s), 0.5);
        EXPECT_EQ(P::offsetY(s), 0.0);
        EXPECT_EQ(P::offsetA(s), 0.0);
    }
}

TEST_F(Transform, Type2RotatesClockwiseAboutTheFirstPixel) {
    const double a = 0.3;
    setParams(2, false);
    setOffsets(0.0, 0.0, a);
    // Row 2 is close to the top, so a clockwise turn about the first pixel carries the blob down
    // and keeps it inside the frame.
    const Frame src = blob(64, 48, GRAY, 30, 2);
    Frame dst = filled(64, 48, GRAY, kSentinel);
    transform(src, dst);
    const cv::Point2d c = brightCentre(dst);
    // With a = 0.3 the blob goes from (30, 2) to about (28.1, 10.8). Since y grows downward, this
    // is clockwise on the screen. The tolerance of 0.3 pixels allows for interpolation and the
    // brightness threshold.
    EXPECT_NEAR(c.x, 30 * std::cos(a) - 2 * std::sin(a), 0.3);
    EXPECT_NEAR(c.y, 30 * std::sin(a) + 2 * std::cos(a), 0.3);
    EXPECT_NEAR(P::offsetA(s), a, 1e-15);

    // Byte for byte what warpAffine makes of the forward matrix.
    const Frame tex = textured(40, 30, GRAY);
    for (const bool transparent : {true, false}) {
        setParams(2, transparent, 2, -1);
        // The constants 2 and -1 from setParams are added to these, which gives the translation
        // 2.25 and -1 in the matrix below and in the recorded offsets.
        setOffsets(0.25, 0.0, a);
        Frame out = filled(40, 30, GRAY, kSentinel);
        transform(tex, out);
        const Frame expected = warpedReference(
            tex, cv::Matx23d(std::cos(a), -std::sin(a), 2.25, std::sin(a), std::cos(a), -1.0),
            transparent ? kSentinel : 0);
        EXPECT_EQ(std::memcmp(out.data, expected.data, out.size), 0);
        EXPECT_EQ(P::offsetX(s), 2.25);
        EXPECT_EQ(P::offsetY(s), -1.0);
    }
}

// Both angles are the same rotation. Each format gets its own stabiliser and an empty dst, which
// shows that the angle is folded for warped and shifted formats alike.
TEST(TransformAngle, ThreeHalfPiIsRecordedAsMinusHalfPi) {
    for (const Fourcc f : {GRAY, YUV24, RGB24, NV12, NV21, YU12, YV12, YUYV, UYVY}) {
        SCOPED_TRACE(fourccName(f));
        JitterquellOpenCv s;
        P::cycleParams(s).type = 2;
        P::offsetA(s) = 3 * kPi / 2;
        P::offsetX(s) = 1.0;
        const Frame src = patterned(16, 8, f);
        Frame dst;
        P::transformFrame(s, src, dst);
        EXPECT_NEAR(P::offsetA(s), -kPi / 2, 1e-12);
        EXPECT_EQ(P::offsetX(s), 1.0);
    }
}

TEST_F(Transform, ConstantRotationTurnsAboutTheCentre) {
    const uint32_t w = 64;
    const uint32_t h = 48;
    const float constA = 0.1f;
    // Uses 3.14159 and not kPi because the results are compared exactly and the last digits depend
    // on it. The 0.0 stands for offsetA, which is subtracted from the constant angle.
    const double angle = (static_cast<double>(constA) - 0.0) * 180.0 / 3.14159;
    // OpenCV takes degrees, with positive angles turning counter-clockwise. The centre is (w / 2,
    // h / 2).
    const cv::Mat r = cv::getRotationMatrix2D(cv::Point2f(32.0f, 24.0f), angle, 1.0);
    // The sums keep the order constant, matrix, offset, because floating-point addition can round
    // differently in another order and tx is compared exactly. Here tx is about -1.24 and ty about
    // 3.31, so the recorded offsets include the shift that comes from turning about the centre.
    const double tx = (0 + r.at<double>(0, 2)) + 1.0;
    const double ty = (0 + r.at<double>(1, 2)) + 0.0;
    const cv::Matx23d m(r.at<double>(0, 0), r.at<double>(0, 1), tx, r.at<double>(1, 0),
                        r.at<double>(1, 1), ty);
    // The sign flips because recorded angles count clockwise as positive, while the constant angle
    // turns counter-clockwise.
    const double expectedA = -(static_cast<double>(constA) * 180.0 / 3.14159) * kPi / 180.0;

    const Frame src = textured(w, h, YUV24);
    for (const bool transparent : {true, false}) {
        SCOPED_TRACE(transparent ? "transparent border" : "cleared border");
        // Type 1 on its own ignores angles, but with a non-zero constant angle the picture is
        // warped.
        setParams(1, transparent, 0, 0, constA);
        setOffsets(1.0, 0.0, 0.0);
        Frame dst = filled(w, h, YUV24, kSentinel);
        transform(src, dst);
        const Frame expected = warpedReference(src, m, transparent ? kSentinel : 0);
        EXPECT_EQ(std::memcmp(dst.data, expected.data, dst.size), 0);
        EXPECT_EQ(P::offsetX(s), tx);
        EXPECT_EQ(P::offsetY(s), ty);
        EXPECT_NEAR(P::offsetA(s), expectedA, 1e-15);
        // Dividing by 3.14159 and multiplying by the longer kPi leaves slightly more than 0.1, so
        // the recorded angle lies just below -0.1.
        EXPECT_LT(P::offsetA(s), -0.1);
    }

    // A positive constant angle turns the picture counter-clockwise on the screen about
    // (w / 2, h / 2); offsetX then moves it one pixel right.
    setParams(1, false, 0, 0, 0.3f);
    setOffsets(1.0, 0.0, 0.0);
    // The blob sits 20 pixels to the right of the centre (32, 24), at the same height.
    const Frame dot = blob(w, h, YUV24, 52, 24);
    Frame out = filled(w, h, YUV24, kSentinel);
    transform(dot, out);
    const double theta = static_cast<double>(0.3f) * kPi / 3.14159;
    const cv::Point2d c = brightCentre(out);
    // At 0.3 radians the blob should land near (52.1, 18.1). The smaller y means it went up, which
    // is counter-clockwise on the screen.
    EXPECT_NEAR(c.x, 32 + 20 * std::cos(theta) + 1, 0.3);
    EXPECT_NEAR(c.y, 24 - 20 * std::sin(theta), 0.3);
}

// NV12 is not warped, so the matrix contributes its translation and the turn itself is left out of
// the pixels. The angle is still recorded.
TEST_F(Transform, ConstantRotationMovesPlanarFormatsByItsTranslationOnly) {
    const float constA = 0.1f;
    const double angle = (static_cast<double>(constA) - 0.05) * 180.0 / 3.14159;
    const cv::Mat r = cv::getRotationMatrix2D(cv::Point2f(32.0f, 24.0f), angle, 1.0);
    // The angle is 0.1 - 0.05 = 0.05 radians, and the matrix then shifts by about -1.16 and 1.63.
    // That makes tx about 3.84 and ty about -1.87, so the picture moves by 3 and -1 while the full
    // fractions are recorded.
    const double tx = (4 + r.at<double>(0, 2)) + 1.0;
    const double ty = (-4 + r.at<double>(1, 2)) + 0.5;
    const Frame src = patterned(64, 48, NV12);
    setParams(2, false, 4, -4, constA);
    setOffsets(1.0, 0.5, 0.05);
    Frame dst = filled(64, 48, NV12, kSentinel);
    Frame expected = filled(64, 48, NV12, 0);
    ASSERT_TRUE(
        translateByFormat(src, expected, static_cast<int32_t>(tx), static_cast<int32_t>(ty)));
    transform(src, dst);
    EXPECT_EQ(std::memcmp(dst.data, expected.data, dst.size), 0);
    EXPECT_EQ(P::offsetX(s), tx);
    EXPECT_EQ(P::offsetY(s), ty);
    EXPECT_NEAR(P::offsetA(s), -(0.1f - 0.05) * kPi / 3.14159, 1e-12);
    EXPECT_NE(static_cast<int32_t>(ty), 0);  // the case moves the picture in both directions
}

TEST_F(Transform, CompressedFrameIsCopiedAndOffsetsStay) {
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The cast wraps at 256, so the last byte is 298 - 256 = 42. Multiples of 3 do not repeat
        // within 256 steps, so all 100 bytes differ and a misplaced one is noticed.
        bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    Frame src(16, 8, H264, 100, bytes.data());
    src.metaA = 5;
    Frame dst = filled(16, 8, H264, kSentinel);
    // Type 2 with constants and non-zero offsets would move a raw picture. Here the offsets must
    // come back exactly as they were set, without the constants added.
    setParams(2, false, 3, 3, 0.2f);
    setOffsets(1.5, 2.0, 0.3);
    transform(src, dst);
    EXPECT_EQ(dst.fourcc, H264);
    ASSERT_EQ(dst.size, 100u);
    EXPECT_EQ(std::memcmp(dst.data, bytes.data(), 100), 0);
    EXPECT_EQ(dst.metaA, 5u);
    EXPECT_EQ(P::offsetX(s), 1.5);
    EXPECT_EQ(P::offsetY(s), 2.0);
    EXPECT_EQ(P::offsetA(s), 0.3);
}

TEST_F(Transform, UnknownFormatWritesNothingAndOffsetsStay) {
    std::vector<uint8_t> bytes(64, 9);
    Frame src;
    src.width = 4;
    src.height = 4;
    // The value is cast straight into the enum to get a format that the transform does not handle.
    src.fourcc = static_cast<Fourcc>(0x21212121);
    src.size = 64;
    src.data = bytes.data();  // borrowed: not owned, not freed
    Frame dst;
    setParams(1, false);
    setOffsets(1.0, 1.0, 0.0);
    transform(src, dst);
    EXPECT_EQ(dst.data, nullptr);
    // dst takes on the format code although no buffer is allocated for it.
    EXPECT_EQ(dst.fourcc, src.fourcc);
    EXPECT_EQ(P::offsetX(s), 1.0);
}

TEST_F(Transform, DestinationOfAnotherGeometryIsRebuiltWithZeros) {
    // Even with a transparent border the uncovered columns are zero on the call that
    // rebuilds dst.
    const Frame src = patterned(16, 8, GRAY);
    // 7 * 3 pixels of 3 bytes are 63 bytes, while the source picture needs 128, so the old buffer
    // cannot be used. Its sentinel bytes must not turn up in the result.
    Frame dst = filled(7, 3, RGB24, kSentinel);
    setParams(1, true);
    setOffsets(3.0, 0.0, 0.0);
    transform(src, dst);
    ASSERT_EQ(dst.width, 16u);
    ASSERT_EQ(dst.height, 8u);
    ASSERT_EQ(dst.fourcc, GRAY);
    ASSERT_EQ(dst.size, 128u);
    EXPECT_TRUE(dst.ownsData);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 3; ++x) {
            EXPECT_EQ(dst.data[y * 16 + x], 0);
        }
        // The shift of 3 leaves room for 16 - 3 = 13 source pixels in each row.
        EXPECT_EQ(std::memcmp(dst.data + y * 16 + 3, src.data + y * 16, 13), 0);
    }
}

TEST_F(Transform, DestinationWithTheRightFieldsButNoBufferGetsOne) {
    const Frame src = patterned(16, 8, YUV24);
    Frame dst;
    dst.width = 16;
    dst.height = 8;
    dst.fourcc = YUV24;
    dst.size = src.size;  // claims a picture but has no buffer
    // The transparent border has nothing to keep in this case, so the expected frame below starts
    // from zeros.
    setParams(1, true);
    setOffsets(-2.0, 1.0, 0.0);
    transform(src, dst);
    ASSERT_NE(dst.data, nullptr);
    EXPECT_TRUE(dst.ownsData);
    Frame expected = filled(16, 8, YUV24, 0);
    // Calls the row-copy routine for packed 24-bit formats directly, with the shift that the
    // offsets -2 and 1 stand for.
    P::translatePacked24(src, expected, -2, 1);
    EXPECT_EQ(std::memcmp(dst.data, expected.data, dst.size), 0);
}

TEST_F(Transform, TransparentBorderKeepsThePreviousOutput) {
    // Two cycles into the same dst: the second leaves the first one's pixels in its border.
    const Frame first = patterned(16, 8, GRAY);
    const Frame second = filled(16, 8, GRAY, 77);
    Frame dst;
    setParams(0, true);
    setOffsets(0.0, 1.0, 0.0);
    transform(first, dst);
    // A separate copy, needed because the next call writes into dst.
    const Frame afterFirst(dst);
    setOffsets(2.0, 0.0, 0.0);
    transform(second, dst);
    // The second shift is 2 to the right, so columns 0 and 1 stay uncovered and must show the
    // first output. The other 14 columns take the flat value 77.
    for (uint32_t y = 0; y < 8; ++y) {
        EXPECT_EQ(dst.data[y * 16], afterFirst.data[y * 16]);
        EXPECT_EQ(dst.data[y * 16 + 1], afterFirst.data[y * 16 + 1]);
        for (uint32_t x = 2; x < 16; ++x) {
            EXPECT_EQ(dst.data[y * 16 + x], 77);
        }
    }
}

// A source whose valid length runs past its picture (a larger foreign buffer): dst keeps its
// buffer from frame to frame, and with a transparent border the uncovered area keeps the
// previous output instead of turning black.
TEST_F(Transform, SourceLongerThanItsPictureKeepsTheDestinationBuffer) {
    for (const Fourcc f : {GRAY, YUV24, NV12, YU12}) {
        SCOPED_TRACE(fourccName(f));
        const Frame first = patterned(16, 8, f);
        const Frame second = filled(16, 8, f, 77);
        // The 64 extra bytes hold the same 77 as the picture, and src.size below counts them. For
        // GRAY that makes 192 bytes for a picture of 128.
        std::vector<uint8_t> longer(second.size + 64, 77);
        Frame src;
        src.width = 16;
        src.height = 8;
        src.fourcc = f;
        src.size = static_cast<uint32_t>(longer.size());
        src.data = longer.data();

        Frame dst;
        setParams(1, true);
        setOffsets(0.0, 0.0, 0.0);
        transform(first, dst);  // no motion: dst becomes a copy of first
        const uint8_t* buffer = dst.data;
        const Frame afterFirst(dst);
        setOffsets(4.0, 2.0, 0.0);
        transform(src, dst);
        EXPECT_EQ(dst.data, buffer);
        // dst keeps the size of the picture and does not take over the longer length of the
        // source.
        EXPECT_EQ(dst.size, second.size);
        // The first two luma rows and columns were not covered: the first output stays.
        for (uint32_t y = 0; y < 2; ++y) {
            for (uint32_t x = 0; x < 16; ++x) {
                // A YUV24 row is 48 bytes long, so for that format the loop compares the first 16
                // bytes of each of the two rows.
                ASSERT_EQ(dst.data[y * 16 * (f == YUV24 ? 3 : 1) + x],
                          afterFirst.data[y * 16 * (f == YUV24 ? 3 : 1) + x])
                    << y << "," << x;
            }
        }
        // Runs on the offsets recorded by the previous call and checks that the buffer also stays
        // in place when dst already holds a shifted picture.
        transform(src, dst);
        EXPECT_EQ(dst.data, buffer);
        // The bytes belong to the vector, so src lets go of them before both go out of scope.
        src.data = nullptr;
    }
}

TEST_F(Transform, WarpOfUnreachableOffsetsWritesNothing) {
    // Offsets far outside the frame sample nothing: with a transparent border dst keeps its
    // content, and nothing is written outside its buffer.
    const Frame src = textured(32, 16, GRAY);
    // 1e12 does not fit a 32-bit integer and 5e4 does not fit a signed 16-bit one, whose limit is
    // 32767. Coordinates that wrapped around in either type could land inside the picture and
    // write pixels.
    for (const double x : {1e12, -1e12, 5e4}) {
        setParams(2, true);
        setOffsets(x, 0.0, 0.01);
        Frame dst = filled(32, 16, GRAY, kSentinel);
        transform(src, dst);
        for (uint32_t i = 0; i < dst.size; ++i) {
            ASSERT_EQ(dst.data[i], kSentinel) << "offset " << x << " byte " << i;
        }
    }
}

// Through the public interface.

class DisabledWithConstants : public ::testing::TestWithParam<Fourcc> {};

// With stabilisation switched off the constants must have no effect, although all three are set.
// Here stabilise still returns true and delivers the frame.
TEST_P(DisabledWithConstants, GivesAnExactCopy) {
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(ENABLE, 0.0f));
    ASSERT_TRUE(s.setParam(TRANSPARENT_BORDER, 0.0f));
    ASSERT_TRUE(s.setParam(CONST_X_OFFSET, 3.0f));
    ASSERT_TRUE(s.setParam(CONST_Y_OFFSET, -2.0f));
    ASSERT_TRUE(s.setParam(CONST_A_OFFSET, 0.1f));
    const Frame src = patterned(20, 10, GetParam());
    Frame dst = filled(20, 10, GetParam(), kSentinel);
    // The second pass covers a call that already has a frame before it.
    for (int frame = 0; frame < 2; ++frame) {
        ASSERT_TRUE(s.stabilise(src, dst));
        ASSERT_EQ(dst.size, src.size);
        EXPECT_EQ(std::memcmp(dst.data, src.data, src.size), 0);
        // Starting from 1 shows that getOffsets really writes the zeros.
        float x = 1.0f;
        float y = 1.0f;
        float a = 1.0f;
        s.getOffsets(x, y, a);
        EXPECT_EQ(x, 0.0f);
        EXPECT_EQ(y, 0.0f);
        EXPECT_EQ(a, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryRawFormat, DisabledWithConstants,
                         ::testing::Values(RGB24, BGR24, YUV24, YUYV, UYVY, GRAY, NV12, NV21, YU12,
                                           YV12),
                         [](const ::testing::TestParamInfo<Fourcc>& info) {
                             // The format name becomes the test name, so it must be unique among
                             // the listed formats.
                             return fourccName(info.param);
                         });

TEST(StabiliseTransform, ZeroMotionWithConstantsGivesAnExactCopy) {
    // A flat picture has nothing to track: zero motion, zero compensation, and the constant
    // offsets are not applied on their own.
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(TYPE, 1.0f));
    ASSERT_TRUE(s.setParam(CONST_X_OFFSET, 10.0f));
    ASSERT_TRUE(s.setParam(CONST_A_OFFSET, 0.1f));
    const Frame src = filled(64, 48, YUV24, 90);
    Frame dst;
    // The first frame has no predecessor to be compared with, so the later ones are where motion
    // could be measured at all. dst starts empty and is reused from the second frame on.
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(s.stabilise(src, dst));
        ASSERT_EQ(dst.size, src.size);
        EXPECT_EQ(std::memcmp(dst.data, src.data, src.size), 0);
        // Reads the offsets as parameters. A constant added by mistake would show here as 10 or as
        // a non-zero angle, even though a shift might be hard to see in a flat picture.
        EXPECT_EQ(s.getParam(INSTANT_X_OFFSET), 0.0f);
        EXPECT_EQ(s.getParam(INSTANT_A_OFFSET), 0.0f);
    }
}

}  // namespace
