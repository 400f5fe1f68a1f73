/*
 * Checks how JitterquellOpenCv prepares a frame for motion estimation: the processing size, the
 * scales, the working images, the Hann window, the gray picture, and the state that survives or is
 * cleared between calls. Most tests go through prepare(), which sets type and scale factor through
 * the probe and then runs the preparation step alone; the last one goes through stabilise().
 * Expected pictures are built here with OpenCV and compared byte for byte. The two gray frames are
 * filled in turn, and curIndex names the slot for the next frame, so a fresh object fills slot 0
 * and then reports 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "SimdLevels.h"
#include "TestSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// A frame of the format's exact buffer length filled with seeded random bytes.
Frame randomFrame(uint32_t w, uint32_t h, Fourcc fourcc, uint64_t seed = 12345) {
    // The buffer is filled to its full length, chroma included, so a conversion that picks the
    // wrong bytes gives a different picture. A fixed seed makes the frame repeatable, and
    // different seeds give frames a test can tell apart.
    Frame f(w, h, fourcc);
    cv::RNG rng(seed);
    for (uint32_t i = 0; i < f.size; ++i) {
        // The cast keeps the low eight bits of each 32-bit draw.
        f.data[i] = static_cast<uint8_t>(rng.next());
    }
    return f;
}

// Writes the two parameters straight into the cycle parameters before the step runs, so
// consecutive calls on one object can change type or scale factor while its other state carries
// over.
void prepare(JitterquellOpenCv& s, const Frame& f, int32_t type, int32_t scale) {
    P::cycleParams(s).type = type;
    P::cycleParams(s).scaleFactor = scale;
    P::prepareFrame(s, f);
}

// reshape(1) splits the channels into separate columns, because countNonZero takes single-channel
// input. For a two-channel spectrum both components are therefore compared with the value.
bool allEqual(const cv::Mat& m, double value) {
    return cv::countNonZero(m.reshape(1) != value) == 0;
}

// Size and type are compared first, so memcmp runs just when both pictures span the same number of
// bytes. It reads them as one run, so both must be continuous; ProcessingSize checks that for the
// working images.
bool sameBytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// One row of the size table: a source size, type and scale factor, with the processing size and
// scales they must give.
struct SizeCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    int32_t type;
    int32_t scale;
    int32_t procWidth;
    int32_t procHeight;
    // For type 0 the scale is source size over processing size: 1080 / 512 = 2.109375. For types 1
    // and 2 it is the scale factor itself, even where the division truncates: 1280 / 3 gives 426
    // columns, yet the scale stays 3.0.
    double scaleX;
    double scaleY;
};

class ProcessingSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ProcessingSize, CreatesEveryWorkingImageAtTheSizeAndClearsTheState) {
    const SizeCase& c = GetParam();
    JitterquellOpenCv s;
    const Frame f = randomFrame(c.width, c.height, GRAY);
    prepare(s, f, c.type, c.scale);

    EXPECT_EQ(P::procWidth(s), c.procWidth);
    EXPECT_EQ(P::procHeight(s), c.procHeight);
    // Exact comparison of doubles is sound here, because the expected scales are small integers or
    // fractions over a power of two, which a double holds without rounding.
    EXPECT_EQ(P::scaleX(s), c.scaleX);
    EXPECT_EQ(P::scaleY(s), c.scaleY);

    // The images are held by reference, so the loop inspects the object's own Mats, and the name
    // tells which one failed.
    const struct {
        const char* name;
        cv::Mat& image;
        int type;
    } images[] = {{"gray0", P::grayFrame(s, 0), CV_8UC1},
                  {"gray1", P::grayFrame(s, 1), CV_8UC1},
                  {"colorWork", P::colorWork(s), CV_8UC3},
                  {"spectrum0", P::spectrum(s, 0), CV_32FC2},
                  {"spectrum1", P::spectrum(s, 1), CV_32FC2},
                  {"windowed", P::windowed(s), CV_32FC1},
                  {"hannWindow", P::hannWindow(s), CV_32FC1},
                  {"crossSpectrum", P::crossSpectrum(s), CV_32FC2},
                  {"correlation", P::correlation(s), CV_32FC1}};
    for (const auto& image : images) {
        EXPECT_EQ(image.image.rows, c.procHeight) << image.name;
        EXPECT_EQ(image.image.cols, c.procWidth) << image.name;
        EXPECT_EQ(image.image.type(), image.type) << image.name;
        // Continuity matters because other tests read these images through their data pointer as
        // one block.
        EXPECT_TRUE(image.image.isContinuous()) << image.name;
    }
    EXPECT_NE(P::cornerResponse(s), nullptr);
    EXPECT_NE(P::blockSums(s), nullptr);
    // The new frame went to gray frame 0; gray frame 1 is the flat grey of the reset.
    EXPECT_EQ(P::curIndex(s), 1);
    EXPECT_TRUE(allEqual(P::grayFrame(s, 1), 128));
    // A GRAY source does not pass through colorWork, so the zeros of the reset are still there
    // after the frame has been prepared.
    EXPECT_TRUE(allEqual(P::colorWork(s), 0));
    EXPECT_TRUE(allEqual(P::spectrum(s, 0), 0));
    EXPECT_TRUE(allEqual(P::spectrum(s, 1), 0));
}

// In the type 0 rows the side is 512 when both source dimensions divided by the factor reach 512,
// otherwise 256. So 1080 / 2 = 540 gives 512, 1080 / 3 = 360 gives 256, and 1023 / 2 = 511 just
// misses. A source smaller than the factor still gets 256. Types 1 and 2 divide and truncate: 7x5
// at factor 2 becomes 3x2.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessingSize,
    ::testing::Values(
        SizeCase{"fft_1920x1080_s1", 1920, 1080, 0, 1, 512, 512, 3.75, 2.109375},
        SizeCase{"fft_1920x1080_s2", 1920, 1080, 0, 2, 512, 512, 3.75, 2.109375},
        SizeCase{"fft_1920x1080_s3", 1920, 1080, 0, 3, 256, 256, 7.5, 4.21875},
        SizeCase{"fft_1920x1080_s4", 1920, 1080, 0, 4, 256, 256, 7.5, 4.21875},
        SizeCase{"fft_1920x1080_s8", 1920, 1080, 0, 8, 256, 256, 7.5, 4.21875},
        SizeCase{"fft_640x480_s1", 640, 480, 0, 1, 256, 256, 2.5, 1.875},
        SizeCase{"fft_640x480_s5", 640, 480, 0, 5, 256, 256, 2.5, 1.875},
        SizeCase{"fft_1024x1024_s2_exactly_512", 1024, 1024, 0, 2, 512, 512, 2.0, 2.0},
        SizeCase{"fft_1024x1023_s2_511", 1024, 1023, 0, 2, 256, 256, 4.0, 3.99609375},
        SizeCase{"fft_3x2_s4_smaller_than_scale", 3, 2, 0, 4, 256, 256, 3.0 / 256, 2.0 / 256},
        SizeCase{"flow_1920x1080_s3", 1920, 1080, 1, 3, 640, 360, 3.0, 3.0},
        SizeCase{"rotation_1280x720_s3_truncated", 1280, 720, 2, 3, 426, 240, 3.0, 3.0},
        SizeCase{"flow_640x480_s1", 640, 480, 1, 1, 640, 480, 1.0, 1.0},
        SizeCase{"rotation_7x5_s2", 7, 5, 2, 2, 3, 2, 2.0, 2.0},
        SizeCase{"flow_5x1_s1_one_row", 5, 1, 1, 1, 5, 1, 1.0, 1.0}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

class HannWindow : public ::testing::TestWithParam<int32_t> {};

TEST_P(HannWindow, IsZeroAlongTheFirstRowAndColumnAndNeverQuiteOne) {
    const int32_t n = GetParam();
    JitterquellOpenCv s;
    // The source size picks the window size: 640x480 has a side below 512 and gives 256, while
    // 1024x512 reaches 512 in both dimensions.
    const Frame f = randomFrame(n == 256 ? 640 : 1024, n == 256 ? 480 : 512, GRAY);
    prepare(s, f, TYPE_2D_FFT, 1);
    // Fatal on mismatch, because the element accesses below index with n.
    ASSERT_EQ(P::procWidth(s), n);
    const cv::Mat& w = P::hannWindow(s);

    EXPECT_TRUE(allEqual(w.row(0), 0.0));
    EXPECT_TRUE(allEqual(w.col(0), 0.0));
    // 6.283186 slightly exceeds 2 pi: the last weight is about 1.2e-13, not 0.
    const float last = 1.2001510896197942e-13f;
    // With n samples the weight at i is 0.5 * (1 - cos(i * 6.283186 / (n - 1))). For n = 256 the
    // peak would lie at 127.5, between samples 127 and 128, so both fall short of 1 by about (pi /
    // 255)^2 / 4, or 0.000038.
    const float middle = n == 256 ? 0.9999620318412781f : 0.9999905228614807f;
    // A window element is the product of its row weight and its column weight, so an edge element
    // at the middle is last * middle and the far corner is last * last.
    EXPECT_FLOAT_EQ(w.at<float>(n - 1, n / 2), last * middle);
    EXPECT_FLOAT_EQ(w.at<float>(n / 2, n - 1), middle * last);
    EXPECT_FLOAT_EQ(w.at<float>(n - 1, n - 1), last * last);
    EXPECT_GT(w.at<float>(n - 1, n - 1), 0.0f);
    // The two middle weights are equal and below 1; no sample is exactly 1.
    for (int r : {n / 2 - 1, n / 2}) {
        for (int c : {n / 2 - 1, n / 2}) {
            // Exact, not approximate: the product must be formed in float from these two float
            // weights.
            EXPECT_EQ(w.at<float>(r, c), middle * middle) << r << "," << c;
        }
    }
    if (n == 256) {
        EXPECT_FLOAT_EQ(middle, 0.99996203f);
    }
    double maxValue = 0.0;
    cv::minMaxLoc(w, nullptr, &maxValue);
    EXPECT_LT(maxValue, 1.0);
    // minMaxLoc reports a double, but the value came from a float element, so casting it back
    // loses nothing.
    EXPECT_EQ(static_cast<float>(maxValue), middle * middle);
    // One set of weights for rows and columns: the square window is symmetric.
    EXPECT_EQ(cv::countNonZero(w != w.t()), 0);
}

INSTANTIATE_TEST_SUITE_P(FftSizes, HannWindow, ::testing::Values(256, 512));

// A source size with at least one dimension of a single sample.
struct ThinCase {
    const char* name;
    uint32_t width;
    uint32_t height;
};

class HannWindowOneSample : public ::testing::TestWithParam<ThinCase> {};

// A dimension of one sample has no period to spread over (the weight formula would divide
// by zero): its weight is 1, so the window is the other dimension's weights, never NaN.
TEST_P(HannWindowOneSample, KeepsTheOtherDimensionsWeights) {
    const ThinCase& c = GetParam();
    JitterquellOpenCv s;
    const Frame f = randomFrame(c.width, c.height, GRAY);
    // Type TYPE_2D at factor 1 keeps the source size, which is how a processing dimension of one
    // sample comes about; the FFT type would enlarge it to 256.
    prepare(s, f, TYPE_2D, 1);
    const cv::Mat& w = P::hannWindow(s);
    ASSERT_EQ(w.total(), static_cast<size_t>(c.width) * c.height);
    // Flattened to one row, so the row, column and single-pixel cases share one index.
    const cv::Mat line = w.reshape(1, 1);
    const int length = static_cast<int>(line.total());
    for (int i = 0; i < length; ++i) {
        // For five samples the divisor is 4, so the weights are about 0, 0.5, 1, 0.5 and 0.
        // Multiplying by the other dimension's weight of 1 leaves them unchanged.
        const float expected =
            length == 1 ? 1.0f
                        : static_cast<float>(0.5 * (1.0 - std::cos(i * 6.283186 / (length - 1))));
        EXPECT_EQ(line.at<float>(0, i), expected) << i;
    }
    // checkRange rejects NaN and infinity anywhere in the window.
    EXPECT_TRUE(cv::checkRange(w));
}

INSTANTIATE_TEST_SUITE_P(Table, HannWindowOneSample,
                         ::testing::Values(ThinCase{"one_row", 5, 1}, ThinCase{"one_column", 1, 5},
                                           ThinCase{"one_pixel", 1, 1}),
                         [](const ::testing::TestParamInfo<ThinCase>& info) {
                             return std::string(info.param.name);
                         });

// Direct path (types 1 and 2 at scale factor 1): the gray frame is made of the source's
// luma bytes themselves.
class DirectLuma : public ::testing::TestWithParam<Fourcc> {};

TEST_P(DirectLuma, IsTheSourcesLumaBytes) {
    const Fourcc fourcc = GetParam();
    // Odd sizes on purpose: 37 * 23 = 851 pixels is 53 blocks of 16 with 3 left over, so code
    // working in whole vectors must also get the remainder right.
    const uint32_t w = 37;
    const uint32_t h = 23;
    const Frame f = randomFrame(w, h, fourcc);
    cv::Mat expected(23, 37, CV_8UC1);
    for (uint32_t i = 0; i < w * h; ++i) {
        // YUV24 interleaves three bytes per pixel with Y first, so pixel i has its luma at 3 * i.
        // The other formats tested here begin with a plane of w * h luma bytes.
        expected.data[i] = fourcc == YUV24 ? f.data[3 * i] : f.data[i];
    }
    // The result must not depend on the instruction set, so the comparison is repeated for each
    // level the machine supports.
    for (SimdLevel level : kSimdLevels) {
        if (!simdSupported(level)) {
            continue;
        }
        SCOPED_TRACE(simdName(level));
        // Declared before the object, so both its construction and its preparation happen with the
        // level forced.
        const ScopedSimdLevel forced(level);
        JitterquellOpenCv s;
        prepare(s, f, TYPE_2D, 1);
        const cv::Mat& g = P::grayFrame(s, 0);
        ASSERT_EQ(g.cols, 37);
        ASSERT_EQ(g.rows, 23);
        EXPECT_TRUE(sameBytes(g, expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, DirectLuma,
                         ::testing::Values(YUV24, GRAY, NV12, NV21, YU12, YV12),
                         [](const ::testing::TestParamInfo<Fourcc>& info) {
                             return fourccName(info.param);
                         });

class LumaPlaneOnly : public ::testing::TestWithParam<Fourcc> {};

TEST_P(LumaPlaneOnly, IsAllThatIsRead) {
    // A buffer of exactly the luma plane, labelled with the planar format: reading any
    // chroma byte would run past it (AddressSanitizer reports it).
    Frame f = randomFrame(40, 30, GRAY, 7);
    f.fourcc = GetParam();
    JitterquellOpenCv s;
    prepare(s, f, TYPE_3D, 1);
    EXPECT_EQ(std::memcmp(P::grayFrame(s, 0).data, f.data, 40 * 30), 0);
    EXPECT_EQ(P::curIndex(s), 1);

    // The reduced path wraps the luma plane only as well.
    JitterquellOpenCv reduced;
    // At 40x30 the FFT type works at 256x256, so the luma plane is sampled with repetition instead
    // of being copied.
    prepare(reduced, f, TYPE_2D_FFT, 1);
    cv::Mat expected;
    cv::resize(cv::Mat(30, 40, CV_8UC1, f.data), expected, cv::Size(256, 256), 0, 0,
               cv::INTER_NEAREST);
    EXPECT_TRUE(sameBytes(P::grayFrame(reduced, 0), expected));
}

INSTANTIATE_TEST_SUITE_P(Formats, LumaPlaneOnly, ::testing::Values(NV12, NV21, YU12, YV12),
                         [](const ::testing::TestParamInfo<Fourcc>& info) {
                             return fourccName(info.param);
                         });

// Describes how a test rebuilds the expected gray picture from the raw buffer of one format.
struct ConversionCase {
    Fourcc fourcc;
    // Type of the Mat header laid over the buffer. For the planar formats a one-channel header of
    // the picture's height covers just the luma plane.
    int headerType;
    int code;  // -1: take channel 0
};

// Row order matters: PackedDirect uses the first four rows, the ones whose gray comes from a
// cvtColor code. A row added among them or moved changes what that test covers.
const ConversionCase kConversions[] = {
    {RGB24, CV_8UC3, cv::COLOR_RGB2GRAY},
    {BGR24, CV_8UC3, cv::COLOR_BGR2GRAY},
    {YUYV, CV_8UC2, cv::COLOR_YUV2GRAY_YUYV},
    {UYVY, CV_8UC2, cv::COLOR_YUV2GRAY_UYVY},
    {YUV24, CV_8UC3, -1},
    {GRAY, CV_8UC1, -1},
    {NV12, CV_8UC1, -1},
    {NV21, CV_8UC1, -1},
    {YU12, CV_8UC1, -1},
    {YV12, CV_8UC1, -1},
};

// Channel 0 is Y in a YUV24 picture, and in a one-channel picture it is the picture itself, so a
// negative code serves both.
cv::Mat toGray(const cv::Mat& picture, int code) {
    cv::Mat gray;
    if (code < 0) {
        cv::extractChannel(picture, gray, 0);
    } else {
        cv::cvtColor(picture, gray, code);
    }
    return gray;
}

class PackedDirect : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(PackedDirect, ConvertsTheWholePicture) {
    const ConversionCase& c = GetParam();
    // The width is even because YUYV and UYVY share one U and one V between two neighbouring
    // pixels.
    const Frame f = randomFrame(36, 22, c.fourcc);
    JitterquellOpenCv s;
    prepare(s, f, TYPE_2D, 1);
    const cv::Mat expected = toGray(cv::Mat(22, 36, c.headerType, f.data), c.code);
    EXPECT_TRUE(sameBytes(P::grayFrame(s, 0), expected));
}

INSTANTIATE_TEST_SUITE_P(Formats, PackedDirect, ::testing::ValuesIn(kConversions, kConversions + 4),
                         [](const ::testing::TestParamInfo<ConversionCase>& info) {
                             return fourccName(info.param.fourcc);
                         });

// Reduced path: nearest-neighbour reduction first, conversion to gray second.
struct ReducedCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    int32_t type;
    int32_t scale;
};

class ReducedLuma : public ::testing::TestWithParam<std::tuple<ConversionCase, ReducedCase>> {};

TEST_P(ReducedLuma, ResizesNearestThenConverts) {
    const ConversionCase& c = std::get<0>(GetParam());
    const ReducedCase& r = std::get<1>(GetParam());
    const Frame f = randomFrame(r.width, r.height, c.fourcc);
    for (SimdLevel level : kSimdLevels) {
        if (!simdSupported(level)) {
            continue;
        }
        SCOPED_TRACE(simdName(level));
        const ScopedSimdLevel forced(level);
        JitterquellOpenCv s;
        prepare(s, f, r.type, r.scale);
        // The size is taken from the object, as ProcessingSize already checks it; this test is
        // about the pixels.
        const cv::Size procSize(P::procWidth(s), P::procHeight(s));

        const cv::Mat header(static_cast<int>(r.height), static_cast<int>(r.width), c.headerType,
                             f.data);
        cv::Mat reduced;
        // For YUYV and UYVY the element is a two-byte pixel, so sampling may separate a U from its
        // V. Gray is unaffected, because it takes just the Y byte, which keeps its place in the
        // element.
        cv::resize(header, reduced, procSize, 0, 0, cv::INTER_NEAREST);
        const cv::Mat expected = toGray(reduced, c.code);
        EXPECT_TRUE(sameBytes(P::grayFrame(s, 0), expected));
        if (c.headerType != CV_8UC1 && c.fourcc != YUV24) {
            // The packed picture is reduced in colorWork, which takes the source's channels.
            // YUV24 samples its Y bytes straight from the source and leaves colorWork alone.
            EXPECT_TRUE(sameBytes(P::colorWork(s), reduced));
        }
    }
}

// Ten formats times four sizes. 300x200 goes to 256x256, shrinking in width but growing in height;
// 700x530 goes to 512x512; 100x62 at factor 3 gives 33x20 and 130x74 at factor 2 gives 65x37, both
// with an odd width.
INSTANTIATE_TEST_SUITE_P(
    Formats, ReducedLuma,
    ::testing::Combine(::testing::ValuesIn(kConversions),
                       ::testing::Values(ReducedCase{"fft_upscale", 300, 200, 0, 1},
                                         ReducedCase{"fft_downscale", 700, 530, 0, 1},
                                         ReducedCase{"flow_scale3", 100, 62, 1, 3},
                                         ReducedCase{"flow_scale2", 130, 74, 1, 2})),
    [](const ::testing::TestParamInfo<std::tuple<ConversionCase, ReducedCase>>& info) {
        return fourccName(std::get<0>(info.param).fourcc) + "_" + std::get<1>(info.param).name;
    });

TEST(Preparation, FramesOfOneSizeAlternateWithoutAReset) {
    JitterquellOpenCv s;
    const Frame a = randomFrame(64, 48, YUV24, 1);
    const Frame b = randomFrame(64, 48, YUV24, 2);
    prepare(s, a, TYPE_2D, 1);
    // A clone, since a plain Mat copy would share the buffer and follow later writes to slot 0.
    const cv::Mat first = P::grayFrame(s, 0).clone();
    // Buffer addresses noted before the second frame; finding them unchanged afterwards shows that
    // no image was allocated again.
    const uint8_t* gray0 = P::grayFrame(s, 0).data;
    const uint8_t* gray1 = P::grayFrame(s, 1).data;
    const uint8_t* spectrum0 = P::spectrum(s, 0).data;
    const uint8_t* window = P::hannWindow(s).data;
    const uint16_t* corners = P::cornerResponse(s);
    // Marks planted in the state: a reset would put them back to zero, so their survival proves
    // that none took place.
    P::sumX(s) = 5.0;
    P::historyX(s)[2] = 1.0;
    P::spectrum(s, 0).at<cv::Vec2f>(0, 0) = cv::Vec2f(3.0f, 4.0f);

    prepare(s, b, TYPE_2D, 1);
    EXPECT_EQ(P::curIndex(s), 0);
    EXPECT_TRUE(sameBytes(P::grayFrame(s, 0), first));
    // Pixel 1 of a YUV24 row has its Y at byte 3, so slot 1 holds the second frame's luma.
    EXPECT_EQ(P::grayFrame(s, 1).at<uint8_t>(0, 1), b.data[3]);
    EXPECT_EQ(P::sumX(s), 5.0);
    EXPECT_EQ(P::historyX(s)[2], 1.0);
    EXPECT_EQ(P::spectrum(s, 0).at<cv::Vec2f>(0, 0), cv::Vec2f(3.0f, 4.0f));
    // Nothing was re-created.
    EXPECT_EQ(P::grayFrame(s, 0).data, gray0);
    EXPECT_EQ(P::grayFrame(s, 1).data, gray1);
    EXPECT_EQ(P::spectrum(s, 0).data, spectrum0);
    EXPECT_EQ(P::hannWindow(s).data, window);
    EXPECT_EQ(P::cornerResponse(s), corners);

    prepare(s, a, TYPE_2D, 1);
    // Over three frames the index runs 1, 0, 1.
    EXPECT_EQ(P::curIndex(s), 1);
    EXPECT_TRUE(sameBytes(P::grayFrame(s, 0), first));
}

TEST(Preparation, ASizeChangeResetsTheState) {
    JitterquellOpenCv s;
    prepare(s, randomFrame(64, 48, GRAY, 1), TYPE_2D, 1);
    prepare(s, randomFrame(64, 48, GRAY, 2), TYPE_2D, 1);
    ASSERT_EQ(P::curIndex(s), 0);
    // Non-zero values in a sample of the state, which the size change below must clear.
    P::sumX(s) = 5.0;
    P::smoothY(s) = 2.0;
    P::historyA(s)[10] = 0.5;
    P::historyPos(s) = 11;
    P::spectrum(s, 1).setTo(cv::Scalar(1.0, 1.0));

    const Frame c = randomFrame(64, 48, GRAY, 3);
    // The source size stays 64x48; going from factor 1 to 2 halves the processing size to 32x24,
    // and that change triggers the reset.
    prepare(s, c, TYPE_2D, 2);
    EXPECT_EQ(P::procWidth(s), 32);
    EXPECT_EQ(P::procHeight(s), 24);
    EXPECT_EQ(P::curIndex(s), 1);
    // Slot 1 held the second frame, so flat grey here shows that the reset reached both slots
    // before the new frame went into slot 0.
    EXPECT_TRUE(allEqual(P::grayFrame(s, 1), 128));
    EXPECT_TRUE(allEqual(P::spectrum(s, 1), 0));
    EXPECT_EQ(P::sumX(s), 0.0);
    EXPECT_EQ(P::smoothY(s), 0.0);
    EXPECT_EQ(P::historyA(s)[10], 0.0);
    EXPECT_EQ(P::historyPos(s), 0);
    cv::Mat expected;
    cv::resize(cv::Mat(48, 64, CV_8UC1, c.data), expected, cv::Size(32, 24), 0, 0,
               cv::INTER_NEAREST);
    EXPECT_TRUE(sameBytes(P::grayFrame(s, 0), expected));
}

TEST(Preparation, SwitchingTypeAtTheSameSizeKeepsTheState) {
    // A 512 x 512 source at scale factor 1 is processed at 512 x 512 by every type.
    JitterquellOpenCv s;
    // The type changes twice, but the processing size does not, and the reset depends on the size.
    // The index therefore keeps alternating and sumX keeps its mark.
    prepare(s, randomFrame(512, 512, GRAY, 1), TYPE_2D_FFT, 1);
    P::sumX(s) = 5.0;
    prepare(s, randomFrame(512, 512, GRAY, 2), TYPE_2D, 1);
    EXPECT_EQ(P::sumX(s), 5.0);
    EXPECT_EQ(P::curIndex(s), 0);
    EXPECT_EQ(P::scaleX(s), 1.0);
    prepare(s, randomFrame(512, 512, GRAY, 3), TYPE_2D_FFT, 1);
    EXPECT_EQ(P::sumX(s), 5.0);
    EXPECT_EQ(P::curIndex(s), 1);
}

TEST(Preparation, ScalesAreStoredOnEveryCall) {
    JitterquellOpenCv s;
    prepare(s, randomFrame(640, 480, GRAY), TYPE_2D_FFT, 1);
    P::sumX(s) = 5.0;
    prepare(s, randomFrame(600, 400, GRAY), TYPE_2D_FFT, 1);
    EXPECT_EQ(P::procWidth(s), 256);
    // 600 / 256 = 2.34375 and 400 / 256 = 1.5625. Both sources are processed at 256x256, so the
    // scales have to be refreshed even without a reset, or they would still describe the 640x480
    // frame.
    EXPECT_EQ(P::scaleX(s), 2.34375);
    EXPECT_EQ(P::scaleY(s), 1.5625);
    EXPECT_EQ(P::sumX(s), 5.0);  // same processing size: no reset
}

// The parameter is a plain integer because one of the values names no format.
class UnpreparedFormat : public ::testing::TestWithParam<uint32_t> {};

TEST_P(UnpreparedFormat, LeavesTheGrayFramesAndCurIndexAlone) {
    JitterquellOpenCv s;
    prepare(s, randomFrame(64, 48, GRAY, 1), TYPE_2D, 1);
    const cv::Mat gray0 = P::grayFrame(s, 0).clone();
    Frame other = randomFrame(64, 48, GRAY, 2);
    // The buffer is created as GRAY and relabelled afterwards, so its length does not depend on a
    // format the step does not prepare.
    other.fourcc = static_cast<Fourcc>(GetParam());
    prepare(s, other, TYPE_2D, 1);
    // The first frame left the index at 1, and a frame that is not prepared must neither advance
    // it nor touch slot 1.
    EXPECT_EQ(P::curIndex(s), 1);
    EXPECT_TRUE(sameBytes(P::grayFrame(s, 0), gray0));
    EXPECT_TRUE(allEqual(P::grayFrame(s, 1), 128));
}

TEST_P(UnpreparedFormat, StillRunsTheSizeChangeFirst) {
    JitterquellOpenCv s;
    Frame f = randomFrame(64, 48, GRAY, 2);
    f.fourcc = static_cast<Fourcc>(GetParam());
    // Planted before the first preparation, which itself counts as a size change and so must clear
    // it.
    P::sumX(s) = 5.0;
    prepare(s, f, TYPE_2D_FFT, 1);
    EXPECT_EQ(P::procWidth(s), 256);
    // 64 / 256 = 0.25: the scales are stored even though no picture is taken from the frame.
    EXPECT_EQ(P::scaleX(s), 0.25);
    EXPECT_EQ(P::sumX(s), 0.0);
    // No gray frame was written, so the index stays at its reset value and both slots stay flat
    // grey.
    EXPECT_EQ(P::curIndex(s), 0);
    EXPECT_TRUE(allEqual(P::grayFrame(s, 0), 128));
    EXPECT_TRUE(allEqual(P::grayFrame(s, 1), 128));
}

INSTANTIATE_TEST_SUITE_P(Formats, UnpreparedFormat,
                         ::testing::Values(uint32_t{H264}, uint32_t{HEVC}, uint32_t{JPEG},
                                           uint32_t{0x12345678}),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             // The unknown value gets a fixed name, since test names must be
                             // distinct and made of letters, digits and underscores.
                             return info.param == 0x12345678
                                        ? std::string("unknown")
                                        : fourccName(static_cast<Fourcc>(info.param));
                         });

TEST(Preparation, StabiliseFeedsTheGrayFramesInTurn) {
    // Through the cycle: type 0 reduces a YUV24 picture to 256 x 256.
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(TYPE, 0.0f));
    const Frame a = randomFrame(320, 240, YUV24, 1);
    const Frame b = randomFrame(320, 240, YUV24, 2);
    Frame dst;
    ASSERT_TRUE(s.stabilise(a, dst));
    ASSERT_TRUE(s.stabilise(b, dst));
    cv::Mat reduced;
    // The second frame lands in slot 1, after which the index is back at 0. With a height of 240,
    // below 512, type 0 works at 256x256.
    cv::resize(cv::Mat(240, 320, CV_8UC3, b.data), reduced, cv::Size(256, 256), 0, 0,
               cv::INTER_NEAREST);
    EXPECT_TRUE(sameBytes(P::grayFrame(s, 1), toGray(reduced, -1)));
    EXPECT_EQ(P::curIndex(s), 0);
}

}  // namespace
