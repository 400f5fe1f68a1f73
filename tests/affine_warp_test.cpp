// The own affine warp against cv::warpAffine (INTER_LINEAR, BORDER_TRANSPARENT): every byte,
// every kernel level this processor runs, over angles, shifts, zooms, sizes and the three pixel
// sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "AffineWarp.h"
#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "SimdLevels.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

std::vector<SimdLevel> supportedLevels() {
    std::vector<SimdLevel> levels;
    for (SimdLevel level : kSimdLevels) {
        if (simdSupported(level)) {
            levels.push_back(level);
        }
    }
    return levels;
}

// Grain, flat saturated blocks and a ramp: every weight meets differing neighbours, and the
// extremes show a rounding or overflow fault.
cv::Mat scene(cv::Size size, int type, uint64_t seed) {
    cv::Mat image(size, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    image(cv::Rect(0, 0, (size.width + 2) / 3, (size.height + 2) / 3)).setTo(cv::Scalar::all(255));
    image(cv::Rect(size.width / 2, size.height / 2, (size.width + 3) / 4, (size.height + 3) / 4))
        .setTo(cv::Scalar::all(0));
    return image;
}

struct WarpCase {
    const char* name;
    int width;
    int height;
    double angle;  // radians, rotation about the first pixel as the frame transformation makes it
    double tx;
    double ty;
    double zoom{1.0};  // scale of the linear part, as a crop's zoom about the centre makes it
};

// Angles: none, tiny (below the translation threshold's float 0.0001 and above it), the
// rotation limit 0.2 rad, beyond it; shifts sub-pixel and large; odd, even, one-pixel sizes.
const WarpCase kCases[] = {
    {"even_no_angle_subpixel", 64, 48, 0.0, 0.37, -0.61},
    {"odd_no_angle_subpixel", 61, 37, 0.0, -0.49, 0.5},
    {"odd_no_angle_whole", 61, 37, 0.0, 3.0, -2.0},
    {"even_tiny_angle", 64, 48, 1e-6, 0.25, 0.75},
    {"odd_small_angle", 61, 37, 0.00011, -1.3, 2.6},
    {"even_angle_limit", 64, 48, 0.2, 3.3, -2.1},
    {"odd_angle_limit_negative", 61, 37, -0.2, -4.7, 5.2},
    {"odd_beyond_limit", 77, 51, 0.9, 20.5, -7.25},
    {"even_upside_down", 40, 30, 3.0, 45.0, 31.0},
    {"large_shift_partly_inside", 96, 64, 0.05, -70.4, 40.6},
    {"large_shift_outside", 64, 48, 0.01, 5000.5, -3000.25},
    {"beyond_16_bit_positions", 64, 48, 0.0, -40000.25, 12.75},
    {"beyond_32_bit_positions", 64, 48, 0.1, 3e9, -1e9},
    {"one_pixel_wide", 1, 20, 0.0, 0.0, 0.5},
    {"one_pixel_wide_rotated", 1, 20, 0.1, 0.0, 0.0},
    {"one_pixel_high", 20, 1, 0.0, 0.5, 0.0},
    {"two_by_two", 2, 2, 0.0, 0.25, 0.25},
    {"two_wide_rotated", 2, 33, 0.01, 0.3, -0.2},
    {"three_wide", 3, 17, 0.0, -0.6, 0.1},
    {"kernel_tails", 27, 19, 0.03, 0.7, 0.3},
    {"hd_rotation", 1280, 720, 0.004, 2.3, -1.7},
    {"zoom_in_turned", 96, 64, 0.01, -3.3, -2.1, 1.07},
    {"zoom_in_odd", 61, 37, 0.0, -1.9, -1.2, 1.04},
    {"zoom_out", 96, 64, -0.02, 3.4, 2.2, 0.93},
    {"strong_zoom", 80, 50, 0.1, -30.2, -15.7, 1.6},
    {"hd_zoom", 1280, 720, 0.003, -40.7, -22.9, 1.0625},
};

void PrintTo(const WarpCase& c, std::ostream* os) {
    *os << c.name;
}

class OwnWarp : public ::testing::TestWithParam<WarpCase> {};

TEST_P(OwnWarp, EveryByteIsCvWarpAffines) {
    const WarpCase& c = GetParam();
    const double m[6] = {c.zoom * std::cos(c.angle), -c.zoom * std::sin(c.angle), c.tx,
                         c.zoom * std::sin(c.angle), c.zoom * std::cos(c.angle),  c.ty};
    const cv::Mat transform(2, 3, CV_64F, const_cast<double*>(m));
    const cv::Size size(c.width, c.height);
    std::vector<int32_t> columns;
    for (int type : {CV_8UC1, CV_8UC2, CV_8UC3}) {
        SCOPED_TRACE(std::to_string(CV_MAT_CN(type)) + " bytes");
        const cv::Mat src = scene(size, type, 1000 + static_cast<uint64_t>(c.width));
        // The destination starts with other content: the bytes the warp must leave show.
        const cv::Mat background = scene(size, type, 7);
        cv::Mat expected = background.clone();
        cv::warpAffine(src, expected, transform, size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        for (SimdLevel level : supportedLevels()) {
            SCOPED_TRACE(simdLevelName(level));
            cv::Mat own = background.clone();
            ASSERT_TRUE(warpAffineOwn(src, own, m, columns, level));
            const size_t bytes = own.total() * own.elemSize();
            for (size_t i = 0; i < bytes; ++i) {
                ASSERT_EQ(own.data[i], expected.data[i])
                    << "byte " << i << " (pixel " << i / own.elemSize() % own.cols << ","
                    << i / own.elemSize() / own.cols << ")";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OwnWarp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WarpCase>& info) {
                             return std::string(info.param.name);
                         });

// Warps src by m onto a background of 3s with cv::warpAffine and with the own warp at every
// level this processor runs: the two must be the same bytes.
void expectSameAsCvAtEveryLevel(const cv::Mat& src, const double m[6],
                                std::vector<int32_t>& columns) {
    cv::Mat expected(src.size(), src.type(), cv::Scalar::all(3));
    cv::warpAffine(src, expected, cv::Mat(2, 3, CV_64F, const_cast<double*>(m)), src.size(),
                   cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    for (SimdLevel level : supportedLevels()) {
        cv::Mat own(src.size(), src.type(), cv::Scalar::all(3));
        ASSERT_TRUE(warpAffineOwn(src, own, m, columns, level));
        ASSERT_EQ(std::memcmp(own.data, expected.data, own.total() * own.elemSize()), 0)
            << simdLevelName(level);
    }
}

TEST(OwnWarpWeights, EveryFractionPairOnEveryByteValue) {
    // A shift by (i / 32, j / 32) pixels uses one weight entry on every pixel: each of the
    // 1024 entries meets all byte values, paired with random neighbours.
    for (int cn : {1, 2, 3}) {
        SCOPED_TRACE(std::to_string(cn) + " bytes");
        const cv::Size size(67 * 3 / cn, 61);
        cv::Mat src(size, CV_8UC(cn));
        for (int y = 0; y < size.height; ++y) {
            for (int x = 0; x < size.width; ++x) {
                for (int k = 0; k < cn; ++k) {
                    src.ptr(y)[cn * x + k] = static_cast<uint8_t>((x * cn + k + y * 67 * 3) * 97);
                }
            }
        }
        std::vector<int32_t> columns;
        for (int fy = 0; fy < 32; ++fy) {
            for (int fx = 0; fx < 32; ++fx) {
                const double m[6] = {1, 0, -fx / 32.0 - 1e-4, 0, 1, -fy / 32.0 - 1e-4};
                SCOPED_TRACE("fractions " + std::to_string(fx) + "/32, " + std::to_string(fy) +
                             "/32");
                expectSameAsCvAtEveryLevel(src, m, columns);
            }
        }
    }
}

TEST(OwnWarpThreads, SameBytesWithOpenCvsThreads) {
    // Rows split over OpenCV's default threads give the bytes of one thread.
    const cv::Size size(1920, 1080);
    const cv::Mat src = scene(size, CV_8UC3, 3);
    const double a = -0.03;
    const double m[6] = {std::cos(a), -std::sin(a), 12.4, std::sin(a), std::cos(a), -7.9};
    cv::Mat expected(size, CV_8UC3, cv::Scalar::all(9));
    cv::warpAffine(src, expected, cv::Mat(2, 3, CV_64F, const_cast<double*>(m)), size,
                   cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    std::vector<int32_t> columns;
    for (SimdLevel level : supportedLevels()) {
        const ScopedSimdLevel forced(level);
        cv::Mat own(size, CV_8UC3, cv::Scalar::all(9));
        warpAffineTransparent(src, own, m, columns);
        EXPECT_EQ(std::memcmp(own.data, expected.data, own.total() * 3), 0) << simdLevelName(level);
    }
}

// A source held in a buffer of exactly its bytes, so that a read past its last row shows
// under the address sanitizer. The shifts put the kernels' widest reads (a group's last
// neighbourhood at the right edge, its bottom row the image's last) at the buffer's end.
TEST(OwnWarpBounds, ReadsStayInsideAnExactlySizedSource) {
    struct Shift {
        int width;
        int height;
        double tx;
        double ty;
    };
    const Shift shifts[] = {{29, 9, -3.5, 0.5},
                            {30, 9, -3.5, 0.5},
                            {28, 9, -3.25, 0.75},
                            {37, 5, -6.5, 0.5},
                            {29, 9, -3.5, 0.5 + 1e-3}};
    std::vector<int32_t> columns;
    for (const Shift& shift : shifts) {
        for (int type : {CV_8UC1, CV_8UC2, CV_8UC3}) {
            SCOPED_TRACE(std::to_string(shift.width) + "x" + std::to_string(shift.height) + ", " +
                         std::to_string(CV_MAT_CN(type)) + " bytes");
            const cv::Size size(shift.width, shift.height);
            const cv::Mat image = scene(size, type, 11);
            std::vector<uint8_t> bytes(image.total() * image.elemSize());
            std::memcpy(bytes.data(), image.data, bytes.size());
            const cv::Mat src(size, type, bytes.data());
            const double m[6] = {1, 0, shift.tx, 0, 1, shift.ty};
            expectSameAsCvAtEveryLevel(src, m, columns);
        }
    }
}

// The vector kernels' groups of adjacent pixels at every distance from the source's right and
// bottom edges: shifts left and up by each whole pixel count and a fraction, straight and
// slightly turned (so that a group's neighbourhoods start on two rows), over sources held in
// buffers of exactly their bytes.
TEST(OwnWarpBounds, GroupsAtEveryDistanceFromTheEdges) {
    std::vector<int32_t> columns;
    for (const cv::Size size : {cv::Size(64, 4), cv::Size(65, 3), cv::Size(97, 9)}) {
        for (int type : {CV_8UC1, CV_8UC2, CV_8UC3}) {
            const cv::Mat image = scene(size, type, 21);
            std::vector<uint8_t> bytes(image.total() * image.elemSize());
            std::memcpy(bytes.data(), image.data, bytes.size());
            const cv::Mat src(size, type, bytes.data());
            for (int shift = 0; shift < 45; ++shift) {
                for (double angle : {0.0, 0.02}) {
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 ", " + std::to_string(CV_MAT_CN(type)) + " bytes, shift " +
                                 std::to_string(shift) + ", angle " + std::to_string(angle));
                    const double m[6] = {std::cos(angle), -std::sin(angle), -shift - 0.375,
                                         std::sin(angle), std::cos(angle),  -0.625};
                    expectSameAsCvAtEveryLevel(src, m, columns);
                }
            }
        }
    }
}

TEST(OwnWarpRefusal, OtherTypesAndMismatchedImagesAreRefusedUntouched) {
    std::vector<int32_t> columns;
    const double m[6] = {1, 0, 0.5, 0, 1, 0.5};
    const cv::Mat src16(8, 8, CV_16UC1, cv::Scalar::all(1000));
    cv::Mat dst16(8, 8, CV_16UC1, cv::Scalar::all(7));
    EXPECT_FALSE(warpAffineOwn(src16, dst16, m, columns, SimdLevel::Scalar));
    EXPECT_EQ(cv::countNonZero(dst16 != 7), 0);
    const cv::Mat src(8, 8, CV_8UC3, cv::Scalar::all(100));
    cv::Mat smaller(8, 7, CV_8UC3, cv::Scalar::all(7));
    EXPECT_FALSE(warpAffineOwn(src, smaller, m, columns, SimdLevel::Scalar));
    cv::Mat gray(8, 8, CV_8UC1, cv::Scalar::all(7));
    EXPECT_FALSE(warpAffineOwn(src, gray, m, columns, SimdLevel::Scalar));
    EXPECT_EQ(cv::countNonZero(gray != 7), 0);
}

TEST(OwnWarpInUse, ProvenAtEverySupportedLevel) {
    // OpenCV 4's warp is what the kernels reproduce; the check must find every level's
    // kernels identical here, for every pixel size.
    for (SimdLevel level : supportedLevels()) {
        const ScopedSimdLevel forced(level);
        EXPECT_TRUE(ownWarpInUse()) << simdLevelName(level);
        for (int cn : {1, 2, 3}) {
            EXPECT_TRUE(ownWarpInUse(cn)) << simdLevelName(level) << ", " << cn << " bytes";
        }
        EXPECT_FALSE(ownWarpInUse(4));
    }
}

// Rows of the source and destination further apart than they are long (a view's padding):
// the same bytes, and nothing written between the rows.
TEST(OwnWarpStrides, PaddedRowsGiveTheTightResult) {
    const double a = 0.05;
    const double m[6] = {std::cos(a), -std::sin(a), 2.6, std::sin(a), std::cos(a), -1.3};
    std::vector<int32_t> columns;
    for (int cn : {1, 2, 3}) {
        const cv::Size size(53, 29);
        const cv::Mat tight = scene(size, CV_8UC(cn), 3);
        cv::Mat expected(size, CV_8UC(cn), cv::Scalar::all(9));
        cv::warpAffine(tight, expected, cv::Mat(2, 3, CV_64F, const_cast<double*>(m)), size,
                       cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        cv::Mat wideSrc(size.height, size.width + 13, CV_8UC(cn), cv::Scalar::all(1));
        cv::Mat wideDst(size.height, size.width + 7, CV_8UC(cn), cv::Scalar::all(200));
        const cv::Rect picture(0, 0, size.width, size.height);
        tight.copyTo(wideSrc(picture));
        wideDst(picture).setTo(cv::Scalar::all(9));
        for (SimdLevel level : supportedLevels()) {
            cv::Mat to = wideDst.clone();
            cv::Mat inner = to(picture);
            ASSERT_TRUE(warpAffineOwn(wideSrc(picture), inner, m, columns, level));
            EXPECT_EQ(cv::norm(inner, expected, cv::NORM_INF), 0.0) << simdLevelName(level);
            EXPECT_EQ(
                cv::countNonZero(to(cv::Rect(size.width, 0, 7, size.height)).reshape(1) != 200), 0);
        }
    }
}

// The frame transformation of type 2 warps GRAY and the three 3-byte formats through the
// own warp: byte for byte what cv::warpAffine makes of the same transform.
TEST(OwnWarpInTransform, EveryWarpedFormatMatchesCvWarpAffine) {
    const double a = 0.13;
    const double tx = 3.6;
    const double ty = -2.2;
    const double m[6] = {std::cos(a), -std::sin(a), tx, std::sin(a), std::cos(a), ty};
    for (const Fourcc f : {GRAY, YUV24, RGB24, BGR24}) {
        SCOPED_TRACE(static_cast<uint32_t>(f));
        const int type = f == GRAY ? CV_8UC1 : CV_8UC3;
        const cv::Mat picture = scene(cv::Size(75, 43), type, 11);
        Frame src(75, 43, f);
        std::memcpy(src.data, picture.data, src.size);
        Frame dst(75, 43, f);
        std::memset(dst.data, 0x5a, dst.size);
        cv::Mat expected(43, 75, type, cv::Scalar::all(0x5a));
        cv::warpAffine(picture, expected, cv::Mat(2, 3, CV_64F, const_cast<double*>(m)),
                       expected.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);

        for (SimdLevel level : supportedLevels()) {
            const ScopedSimdLevel forced(level);
            std::memset(dst.data, 0x5a, dst.size);
            JitterquellOpenCv s;
            s.setParam(TYPE, 2);
            s.setParam(TRANSPARENT_BORDER, 1);
            P::cycleParams(s) = P::liveParams(s);
            P::offsetX(s) = tx;
            P::offsetY(s) = ty;
            P::offsetA(s) = a;
            P::transformFrame(s, src, dst);
            EXPECT_EQ(std::memcmp(dst.data, expected.data, dst.size), 0) << simdLevelName(level);
        }
    }
}

}  // namespace
