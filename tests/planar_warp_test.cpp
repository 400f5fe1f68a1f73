// The plane-by-plane warp of the subsampled formats: every plane byte for byte what
// cv::warpAffine makes of it (the chroma planes with the map adjusted for their siting), luma
// and chroma aligned, the transparent border kept per plane, and the transformation's use of
// it under the planarWarp setting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FrameFormat.h"
#include "FrameView.h"
#include "JitterquellOpenCv.h"
#include "PlanarWarp.h"
#include "Probe.h"
#include "SimdLevels.h"
#include "TestSupport.h"
#include "ViewSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

constexpr uint8_t kSentinel = 0xC3;

const Fourcc kSubsampled[] = {NV12, NV21, YU12, YV12, YUYV, UYVY};

// The chroma map of a luma map m, written here from the siting: chroma sample (0, 0) at luma
// (0, 0.5) for 4:2:0 (between the first two rows, co-sited with column 0), at luma (0, 0) for
// 4:2:2; luma = S chroma + o gives A_c = S^-1 A S and t_c = S^-1 (A o + t - o).
void chromaMap(const double m[6], bool verticalHalf, double c[6]) {
    const double sx = 2.0;
    const double sy = verticalHalf ? 2.0 : 1.0;
    const double ox = 0.0;
    const double oy = verticalHalf ? 0.5 : 0.0;
    c[0] = m[0];
    c[1] = m[1] * sy / sx;
    c[2] = ((m[0] * ox + m[1] * oy + m[2]) - ox) / sx;
    c[3] = m[3] * sx / sy;
    c[4] = m[4];
    c[5] = ((m[3] * ox + m[4] * oy + m[5]) - oy) / sy;
}

void cvWarp(const cv::Mat& src, cv::Mat& dst, const double m[6]) {
    if (src.empty()) {
        return;
    }
    cv::warpAffine(src, dst, cv::Mat(2, 3, CV_64F, const_cast<double*>(m)), dst.size(),
                   cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
}

// The 4:2:2 picture of a frame taken apart: luma (h x w) and chroma pairs U, V (h x w/2).
void takeApart422(const Frame& f, cv::Mat& luma, cv::Mat& chroma) {
    const int w = static_cast<int>(f.width);
    const int h = static_cast<int>(f.height);
    const int lumaAt = f.fourcc == YUYV ? 0 : 1;
    luma.create(h, w, CV_8UC1);
    chroma.create(h, w / 2, CV_8UC2);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = f.data + static_cast<size_t>(y) * w * 2;
        for (int x = 0; x < w; ++x) {
            luma.ptr(y)[x] = row[2 * x + lumaAt];
        }
        for (int p = 0; p < w / 2; ++p) {
            chroma.ptr(y)[2 * p] = row[4 * p + 1 - lumaAt];
            chroma.ptr(y)[2 * p + 1] = row[4 * p + 3 - lumaAt];
        }
    }
}

void putBack422(const cv::Mat& luma, const cv::Mat& chroma, Frame& f) {
    const int w = static_cast<int>(f.width);
    const int lumaAt = f.fourcc == YUYV ? 0 : 1;
    for (int y = 0; y < luma.rows; ++y) {
        uint8_t* row = f.data + static_cast<size_t>(y) * w * 2;
        for (int x = 0; x < w; ++x) {
            row[2 * x + lumaAt] = luma.ptr(y)[x];
        }
        for (int p = 0; p < w / 2; ++p) {
            row[4 * p + 1 - lumaAt] = chroma.ptr(y)[2 * p];
            row[4 * p + 3 - lumaAt] = chroma.ptr(y)[2 * p + 1];
        }
    }
}

// The reference: background with every plane of src warped onto it by cv::warpAffine, the
// luma plane by m, the chroma planes by their map.
Frame referenceWarp(const Frame& src, const Frame& background, const double m[6]) {
    Frame expected(background);
    const int w = static_cast<int>(src.width);
    const int h = static_cast<int>(src.height);
    double c[6];
    chromaMap(m, src.fourcc != YUYV && src.fourcc != UYVY, c);
    const FrameLayout layout = frameLayout(src.fourcc, src.width, src.height);
    auto plane = [&](const Frame& f, int i, int cols, int type) {
        const PlaneLayout& p = layout.planes[i];
        if (cols == 0 || p.rows == 0) {
            return cv::Mat();
        }
        return cv::Mat(static_cast<int>(p.rows), cols, type, f.data + p.offset, p.rowBytes);
    };
    if (src.fourcc == YUYV || src.fourcc == UYVY) {
        cv::Mat sl, sc, dl, dc;
        takeApart422(src, sl, sc);
        takeApart422(expected, dl, dc);
        cvWarp(sl, dl, m);
        if (w / 2 > 0) {
            cvWarp(sc, dc, c);
        }
        putBack422(dl, dc, expected);
        return expected;
    }
    cv::Mat to = plane(expected, 0, w, CV_8UC1);
    cvWarp(plane(src, 0, w, CV_8UC1), to, m);
    if (src.fourcc == NV12 || src.fourcc == NV21) {
        cv::Mat chroma = plane(expected, 1, w / 2, CV_8UC2);
        cvWarp(plane(src, 1, w / 2, CV_8UC2), chroma, c);
    } else {
        for (int i = 1; i < 3; ++i) {
            cv::Mat chroma = plane(expected, i, w / 2, CV_8UC1);
            cvWarp(plane(src, i, w / 2, CV_8UC1), chroma, c);
        }
    }
    (void)h;
    return expected;
}

struct PlanarCase {
    const char* name;
    int width;
    int height;
    double angle;  // radians, about the first pixel
    double tx;
    double ty;
    double zoom;
};

// Angles 0, tiny and at the limit 0.2 rad; sub-pixel and large shifts; zooms in and out;
// even and odd sizes; the smallest pictures with a chroma sample and without a chroma row.
const PlanarCase kCases[] = {
    {"no_angle_subpixel", 64, 48, 0.0, 0.37, -0.61, 1.0},
    {"no_angle_subpixel_odd", 61, 37, 0.0, -0.49, 0.5, 1.0},
    {"tiny_angle", 64, 48, 1e-6, 0.25, 0.75, 1.0},
    {"small_angle_odd", 61, 37, 0.00011, -1.3, 2.6, 1.0},
    {"angle_limit", 64, 48, 0.2, 3.3, -2.1, 1.0},
    {"angle_limit_negative_odd", 61, 37, -0.2, -4.7, 5.2, 1.0},
    {"large_shift_turned", 96, 64, 0.05, -70.4, 40.6, 1.0},
    {"shift_outside", 64, 48, 0.01, 5000.5, -3000.25, 1.0},
    {"zoom_in_turned", 96, 64, 0.01, -3.3, -2.1, 1.07},
    {"zoom_out_odd", 95, 63, -0.02, 3.4, 2.2, 0.93},
    {"hd", 1280, 720, 0.004, 2.3, -1.7, 1.0},
    {"three_by_three", 3, 3, 0.1, 0.3, 0.2, 1.0},
    {"one_row", 20, 1, 0.0, 0.5, 0.0, 1.0},
};

using WarpCase = std::tuple<Fourcc, PlanarCase, SimdLevel>;

class PlanarWarp : public ::testing::TestWithParam<WarpCase> {};

// Padded views of every subsampled format warped by warpFrameView: every plane byte is the
// reference's, the destination's earlier bytes stay where nothing is sampled, and the padding
// and the source are untouched.
TEST_P(PlanarWarp, EveryPlaneIsCvWarpAffineOfIt) {
    const Fourcc fourcc = std::get<0>(GetParam());
    const PlanarCase& c = std::get<1>(GetParam());
    JQ_FORCE_SIMD_LEVEL(std::get<2>(GetParam()));
    const double m[6] = {c.zoom * std::cos(c.angle), -c.zoom * std::sin(c.angle), c.tx,
                         c.zoom * std::sin(c.angle), c.zoom * std::cos(c.angle),  c.ty};
    const std::vector<cv::Mat> pictures = shakyClip(c.width, c.height, 2, 61);
    const Frame src = toRawFormat(pictures[0], fourcc);
    const Frame background = toRawFormat(pictures[1], fourcc);
    const Frame expected = referenceWarp(src, background, m);

    const size_t srcExtra[3] = {7, 3, 21};
    const size_t dstExtra[3] = {1, 16, 9};
    PaddedPicture from(fourcc, src.width, src.height, srcExtra, kSentinel);
    PaddedPicture to(fourcc, src.width, src.height, dstExtra, kSentinel);
    from.fill(src);
    to.fill(background);
    PlanarWarpScratch scratch;
    ASSERT_TRUE(warpFrameView(from.view(), to.view(), m, scratch));
    const int64_t at = to.firstDifference(expected);
    EXPECT_EQ(at, -1) << "byte " << at << " of " << expected.size;
    EXPECT_TRUE(to.paddingIntact());
    EXPECT_TRUE(from.paddingIntact());
    EXPECT_EQ(from.firstDifference(src), -1);
}

INSTANTIATE_TEST_SUITE_P(Table, PlanarWarp,
                         ::testing::Combine(::testing::ValuesIn(kSubsampled),
                                            ::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(kSimdLevels)),
                         [](const ::testing::TestParamInfo<WarpCase>& info) {
                             return fourccName(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name + "_" +
                                    simdName(std::get<2>(info.param));
                         });

TEST(PlanarWarpRefusal, CompressedAndUnknownFormatsWriteNothing) {
    uint8_t bytes[64] = {};
    FrameView view = frameView(GRAY, 8, 8, bytes);
    view.fourcc = H264;
    const double m[6] = {1, 0, 0.5, 0, 1, 0.5};
    PlanarWarpScratch scratch;
    EXPECT_FALSE(warpFrameView(view, view, m, scratch));
    view.fourcc = static_cast<Fourcc>(0x31313131);
    EXPECT_FALSE(warpFrameView(view, view, m, scratch));
}

// ---- Luma and chroma stay aligned ------------------------------------------------------

// A bright round spot of the same place in luma and in chroma, each plane sampled at its own
// sites: luma pixel (x, y) at (x, y), chroma sample (i, j) at luma (2 i, 2 j + 0.5) for 4:2:0
// and (2 i, j) for 4:2:2.
double spot(double x, double y, double cx, double cy) {
    const double sigma = 3.0;
    return std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma));
}

struct Centroid {
    double x;
    double y;
};

// Centroid of value - base over a plane of cn bytes a pixel, channel k.
Centroid centroid(const uint8_t* data, size_t stride, int cols, int rows, int cn, int k,
                  double base) {
    double sum = 0, sx = 0, sy = 0;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const double v = data[y * stride + static_cast<size_t>(x * cn + k)] - base;
            if (v > 4) {
                sum += v;
                sx += v * x;
                sy += v * y;
            }
        }
    }
    return {sx / sum, sy / sum};
}

class ChromaAlignment : public ::testing::TestWithParam<Fourcc> {};

// After turns, zooms and sub-pixel shifts the spot's centre in each chroma plane, taken back to
// luma positions by the siting, lies within a quarter of a chroma sample of its centre in the
// luma plane (and both where the map puts the original centre).
TEST_P(ChromaAlignment, LumaAndChromaStayWithinAQuarterChromaSample) {
    const Fourcc fourcc = GetParam();
    const bool packed = fourcc == YUYV || fourcc == UYVY;
    const int w = 128;
    const int h = 96;
    const double cx = 61.3;
    const double cy = 45.8;
    // The spot in a Y, U, V picture at chroma sites, made into the format.
    cv::Mat yuv(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = yuv.ptr(y) + 3 * x;
            p[0] = cv::saturate_cast<uint8_t>(20 + 220 * spot(x, y, cx, cy));
            // Chroma of the sample whose site this pixel is: (x, y) for the even columns
            // (and rows for 4:2:0), sited at luma (x, y + 0.5) for 4:2:0.
            const double sy = packed ? y : y + 0.5;
            p[1] = cv::saturate_cast<uint8_t>(30 + 200 * spot(x, sy, cx, cy));
            p[2] = cv::saturate_cast<uint8_t>(40 + 180 * spot(x, sy, cx, cy));
        }
    }
    const Frame src = toRawFormat(yuv, fourcc);
    const double transforms[][4] = {
        // angle, tx, ty, zoom
        {0.0, 0.5, 0.5, 1.0},    {0.0, -3.25, 1.75, 1.0}, {0.1, 5.3, -7.1, 1.0},
        {-0.2, -6.4, 13.2, 1.0}, {0.03, -4.1, -3.3, 1.1}, {-0.05, 6.2, 5.1, 0.9},
    };
    for (const auto& t : transforms) {
        SCOPED_TRACE("angle " + std::to_string(t[0]) + ", shift " + std::to_string(t[1]) + ", " +
                     std::to_string(t[2]) + ", zoom " + std::to_string(t[3]));
        const double m[6] = {t[3] * std::cos(t[0]), -t[3] * std::sin(t[0]), t[1],
                             t[3] * std::sin(t[0]), t[3] * std::cos(t[0]),  t[2]};
        Frame dst(src.width, src.height, fourcc);
        // A background of the base values, so that only the spot stands out.
        {
            cv::Mat flat(h, w, CV_8UC3, cv::Scalar(20, 30, 40));
            dst = toRawFormat(flat, fourcc);
        }
        PlanarWarpScratch scratch;
        ASSERT_TRUE(warpFrameView(frameView(const_cast<Frame&>(src)), frameView(dst), m, scratch));
        const FrameView out = frameView(dst);
        const double ex = m[0] * cx + m[1] * cy + m[2];
        const double ey = m[3] * cx + m[4] * cy + m[5];
        Centroid luma;
        Centroid u;
        Centroid v;
        if (packed) {
            const int lumaAt = fourcc == YUYV ? 0 : 1;
            luma = centroid(out.planes[0] + lumaAt, out.strides[0], w, h, 2, 0, 20);
            u = centroid(out.planes[0] + 1 - lumaAt, out.strides[0], w / 2, h, 4, 0, 30);
            v = centroid(out.planes[0] + 3 - lumaAt, out.strides[0], w / 2, h, 4, 0, 40);
        } else if (fourcc == NV12 || fourcc == NV21) {
            luma = centroid(out.planes[0], out.strides[0], w, h, 1, 0, 20);
            u = centroid(out.planes[1], out.strides[1], w / 2, h / 2, 2, fourcc == NV12 ? 0 : 1,
                         30);
            v = centroid(out.planes[1], out.strides[1], w / 2, h / 2, 2, fourcc == NV12 ? 1 : 0,
                         40);
        } else {
            luma = centroid(out.planes[0], out.strides[0], w, h, 1, 0, 20);
            const int uPlane = fourcc == YU12 ? 1 : 2;
            u = centroid(out.planes[uPlane], out.strides[uPlane], w / 2, h / 2, 1, 0, 30);
            v = centroid(out.planes[3 - uPlane], out.strides[3 - uPlane], w / 2, h / 2, 1, 0, 40);
        }
        EXPECT_NEAR(luma.x, ex, 0.25);
        EXPECT_NEAR(luma.y, ey, 0.25);
        // Chroma sample positions in luma pixels, by the siting.
        for (const Centroid& c : {u, v}) {
            const double lx = 2 * c.x;
            const double ly = packed ? c.y : 2 * c.y + 0.5;
            // A quarter of a chroma sample: half a luma pixel across, and down for 4:2:0.
            EXPECT_NEAR(lx, luma.x, 0.5);
            EXPECT_NEAR(ly, luma.y, packed ? 0.25 : 0.5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EverySubsampledFormat, ChromaAlignment, ::testing::ValuesIn(kSubsampled),
                         [](const ::testing::TestParamInfo<Fourcc>& info) {
                             return fourccName(info.param);
                         });

// ---- The transparent border per plane --------------------------------------------------

// A shift far to the right and down: in every plane the columns and rows the picture leaves
// keep the destination's bytes, and the rest is written.
TEST(PlanarWarpBorder, EveryPlaneKeepsItsUncoveredBorder) {
    for (const Fourcc fourcc : kSubsampled) {
        SCOPED_TRACE(fourccName(fourcc));
        const std::vector<cv::Mat> pictures = shakyClip(64, 48, 1, 3);
        const Frame src = toRawFormat(pictures[0], fourcc);
        Frame dst(64, 48, fourcc);
        std::memset(dst.data, kSentinel, dst.size);
        const double m[6] = {1, 0, 20.5, 0, 1, 12.25};
        PlanarWarpScratch scratch;
        ASSERT_TRUE(warpFrameView(frameView(const_cast<Frame&>(src)), frameView(dst), m, scratch));
        const FrameLayout layout = frameLayout(fourcc, 64, 48);
        for (int i = 0; i < layout.planeCount; ++i) {
            SCOPED_TRACE("plane " + std::to_string(i));
            const PlaneLayout& p = layout.planes[i];
            const bool chroma = i > 0;
            const bool packed = fourcc == YUYV || fourcc == UYVY;
            // Luma: 20 columns and 12 rows never sampled; chroma at half of that (the 4:2:2
            // chroma keeps the luma rows, and its plane is counted in luma pixels).
            const uint32_t cols = chroma ? 10 : 20;
            const uint32_t rows = chroma ? 6 : 12;
            const uint32_t bytesPerPixel =
                packed || (chroma && (fourcc == NV12 || fourcc == NV21)) ? 2 : 1;
            int kept = 0;
            int written = 0;
            for (uint32_t y = 0; y < p.rows; ++y) {
                for (uint32_t b = 0; b < p.rowBytes; ++b) {
                    const uint8_t value = dst.data[p.offset + size_t{y} * p.rowBytes + b];
                    const uint32_t x = b / bytesPerPixel;
                    if (y < rows || x < cols) {
                        ASSERT_EQ(value, kSentinel) << "row " << y << ", byte " << b;
                        ++kept;
                    } else if (y > rows + 1 && x > cols + 1) {
                        written += value != kSentinel ? 1 : 0;
                    }
                }
            }
            EXPECT_GT(kept, 0);
            EXPECT_GT(written, 0);
        }
    }
}

// ---- The transformation with the setting -------------------------------------------------

// Runs the transformation of a stabiliser with the given settings and offsets on src into a
// copy of background.
Frame transformed(const Frame& src, const Frame& background, int type, bool planar, double x,
                  double y, double a, float constA = 0.0f, bool transparent = true) {
    JitterquellOpenCv s;
    P::cycleParams(s) = P::liveParams(s);
    P::cycleParams(s).type = type;
    P::cycleParams(s).constAOffset = constA;
    P::cycleParams(s).transparentBorder = transparent;
    P::cycleExtensions(s).planarWarp = planar;
    P::offsetX(s) = x;
    P::offsetY(s) = y;
    P::offsetA(s) = a;
    Frame dst(background);
    P::transformFrame(s, src, dst);
    return dst;
}

// With the setting, type 2 warps the subsampled formats with the 3-byte formats' matrix; types
// 0 and 1 keep the whole-pixel move; without it nothing changes.
TEST(PlanarWarpTransform, Type2WarpsWithTheSettingAndOnlyThen) {
    for (const Fourcc fourcc : kSubsampled) {
        SCOPED_TRACE(fourccName(fourcc));
        const std::vector<cv::Mat> pictures = shakyClip(96, 64, 2, 9);
        const Frame src = toRawFormat(pictures[0], fourcc);
        const Frame background = toRawFormat(pictures[1], fourcc);
        const double a = 0.03;
        const double m[6] = {std::cos(a), -std::sin(a), 2.6, std::sin(a), std::cos(a), -1.4};
        const Frame warped = transformed(src, background, TYPE_3D, true, 2.6, -1.4, a);
        const Frame expected = referenceWarp(src, background, m);
        EXPECT_EQ(std::memcmp(warped.data, expected.data, expected.size), 0);
        // Off: the whole-pixel move, as before the setting existed.
        Frame moved(background);
        translateByFormat(src, moved, 2, -1);
        const Frame off = transformed(src, background, TYPE_3D, false, 2.6, -1.4, a);
        EXPECT_EQ(std::memcmp(off.data, moved.data, moved.size), 0);
        // Types 0 and 1 move by whole pixels with the setting as without it.
        for (int type : {TYPE_2D_FFT, TYPE_2D}) {
            const Frame on = transformed(src, background, type, true, 2.6, -1.4, 0.0);
            EXPECT_EQ(std::memcmp(on.data, moved.data, moved.size), 0) << "type " << type;
        }
    }
}

// A constant rotation warps them too, about the centre, with the matrix GRAY gets; the
// cleared border is zero in every plane where nothing is sampled.
TEST(PlanarWarpTransform, ConstantRotationWarpsOverAClearedBorder) {
    for (const Fourcc fourcc : kSubsampled) {
        SCOPED_TRACE(fourccName(fourcc));
        const std::vector<cv::Mat> pictures = shakyClip(96, 64, 2, 13);
        const Frame src = toRawFormat(pictures[0], fourcc);
        const Frame background = toRawFormat(pictures[1], fourcc);
        const Frame gray = toRawFormat(pictures[0], GRAY);
        const Frame grayBackground = toRawFormat(pictures[1], GRAY);
        const float constA = 0.1f;
        const Frame turned =
            transformed(src, background, TYPE_2D, true, 1.5, 0.5, 0.0, constA, false);
        const Frame grayTurned =
            transformed(gray, grayBackground, TYPE_2D, true, 1.5, 0.5, 0.0, constA, false);
        // The luma is what GRAY gets.
        const FrameView view = frameView(const_cast<Frame&>(turned));
        for (uint32_t y = 0; y < 64; ++y) {
            for (uint32_t x = 0; x < 96; ++x) {
                const uint8_t luma = fourcc == YUYV ? view.planes[0][y * view.strides[0] + 2 * x]
                                     : fourcc == UYVY
                                         ? view.planes[0][y * view.strides[0] + 2 * x + 1]
                                         : view.planes[0][y * view.strides[0] + x];
                ASSERT_EQ(luma, grayTurned.data[y * 96 + x]) << x << "," << y;
            }
        }
        // The turned corner is cleared in every plane.
        EXPECT_EQ(turned.data[0], 0);
        EXPECT_EQ(turned.data[turned.size - 1], 0);
    }
}

}  // namespace
