// Frame views: the tight views of frames and buffers, the check of a view, the refusals of
// the view overload of `stabilise`, and its results on padded views against the `Frame`
// overload's on packed frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "FrameFormat.h"
#include "FrameView.h"
#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "SimdLevels.h"
#include "TestSupport.h"
#include "ViewSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

constexpr uint8_t kSentinel = 0xA5;

// ---- Tight views ---------------------------------------------------------------------

struct TightCase {
    Fourcc fourcc;
    uint32_t width;
    uint32_t height;
    int planes;
    // Offsets and strides of the planes, written out here rather than taken from the library.
    size_t offsets[3];
    size_t strides[3];
};

const TightCase kTight[] = {
    {GRAY, 5, 3, 1, {0, 0, 0}, {5, 0, 0}},   {YUV24, 5, 3, 1, {0, 0, 0}, {15, 0, 0}},
    {RGB24, 4, 2, 1, {0, 0, 0}, {12, 0, 0}}, {YUYV, 5, 3, 1, {0, 0, 0}, {10, 0, 0}},
    {UYVY, 6, 2, 1, {0, 0, 0}, {12, 0, 0}},  {NV12, 4, 5, 2, {0, 20, 0}, {4, 4, 0}},
    {NV21, 7, 4, 2, {0, 28, 0}, {7, 7, 0}},  {YU12, 6, 4, 3, {0, 24, 30}, {6, 3, 3}},
    {YV12, 7, 5, 3, {0, 35, 41}, {7, 3, 3}},
};

class TightView : public ::testing::TestWithParam<TightCase> {};

TEST_P(TightView, PutsThePlanesWhereTheFrameHoldsThem) {
    const TightCase& c = GetParam();
    Frame frame(c.width, c.height, c.fourcc);
    const FrameView view = frameView(frame);
    EXPECT_EQ(view.width, c.width);
    EXPECT_EQ(view.height, c.height);
    EXPECT_EQ(view.fourcc, c.fourcc);
    for (int i = 0; i < 3; ++i) {
        if (i < c.planes) {
            EXPECT_EQ(view.planes[i], frame.data + c.offsets[i]) << "plane " << i;
            EXPECT_EQ(view.strides[i], c.strides[i]) << "plane " << i;
        } else {
            EXPECT_EQ(view.planes[i], nullptr) << "plane " << i;
        }
    }
    EXPECT_EQ(frameViewProblem(view), nullptr);
    std::vector<uint8_t> buffer(frame.size);
    const FrameView over = frameView(c.fourcc, c.width, c.height, buffer.data());
    for (int i = 0; i < c.planes; ++i) {
        EXPECT_EQ(over.planes[i], buffer.data() + c.offsets[i]);
        EXPECT_EQ(over.strides[i], c.strides[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, TightView, ::testing::ValuesIn(kTight),
                         [](const ::testing::TestParamInfo<TightCase>& info) {
                             return fourccName(info.param.fourcc) + "_" +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(TightView, FrameWithoutItsWholePictureGivesNullPlanes) {
    Frame empty;
    EXPECT_STREQ(frameViewProblem(frameView(empty)), "zero width or height");
    // A foreign buffer whose valid length is shorter than the picture.
    uint8_t foreign[20] = {};
    Frame borrowed;
    borrowed.width = 4;
    borrowed.height = 4;
    borrowed.fourcc = NV12;
    borrowed.data = foreign;
    borrowed.size = sizeof foreign;
    const FrameView view = frameView(borrowed);
    EXPECT_EQ(view.planes[0], nullptr);
    EXPECT_STREQ(frameViewProblem(view), "plane 0 is null");
    borrowed.size = 24;  // the whole picture
    EXPECT_EQ(frameView(borrowed).planes[0], foreign);
    borrowed.data = nullptr;
    Frame compressed(16, 16, H264);
    EXPECT_STREQ(frameViewProblem(frameView(compressed)), "a compressed format has no planes");
}

// ---- The check -----------------------------------------------------------------------

struct ProblemCase {
    const char* name;
    void (*spoil)(FrameView&);
    const char* problem;
};

// An NV12 picture of 8 x 6 in a buffer with rows of 10 bytes, spoiled one way per case.
uint8_t gBuffer[200];

FrameView paddedNv12() {
    FrameView v;
    v.width = 8;
    v.height = 6;
    v.fourcc = NV12;
    v.planes[0] = gBuffer;
    v.strides[0] = 10;
    v.planes[1] = gBuffer + 100;
    v.strides[1] = 12;
    return v;
}

const ProblemCase kProblems[] = {
    {"usable", [](FrameView&) {}, nullptr},
    {"unknown_format", [](FrameView& v) { v.fourcc = static_cast<Fourcc>(0x12345678); },
     "unknown pixel format"},
    {"compressed", [](FrameView& v) { v.fourcc = JPEG; }, "a compressed format has no planes"},
    {"zero_width", [](FrameView& v) { v.width = 0; }, "zero width or height"},
    {"zero_height", [](FrameView& v) { v.height = 0; }, "zero width or height"},
    {"beyond_32_bits",
     [](FrameView& v) {
         v.width = 70000;
         v.height = 70000;
     },
     "picture too large: its tight length does not fit in 32 bits"},
    {"null_luma", [](FrameView& v) { v.planes[0] = nullptr; }, "plane 0 is null"},
    {"null_chroma", [](FrameView& v) { v.planes[1] = nullptr; }, "plane 1 is null"},
    {"short_luma_stride", [](FrameView& v) { v.strides[0] = 7; },
     "plane 0's stride is shorter than its row"},
    {"short_chroma_stride", [](FrameView& v) { v.strides[1] = 0; },
     "plane 1's stride is shorter than its row"},
    {"stride_beyond_2_gib",
     [](FrameView& v) { v.strides[1] = size_t{std::numeric_limits<int32_t>::max()} + 1; },
     "plane 1's stride is beyond 2 GiB"},
    {"past_the_address_space",
     [](FrameView& v) {
         v.planes[0] = reinterpret_cast<uint8_t*>(std::numeric_limits<uintptr_t>::max() - 40);
     },
     "plane 0 runs past the end of memory"},
    {"unused_plane_ignored",
     [](FrameView& v) {
         v.planes[2] = gBuffer;
         v.strides[2] = 1;
     },
     nullptr},
    {"chroma_without_bytes_may_be_null",
     [](FrameView& v) {
         v.height = 1;
         v.planes[1] = nullptr;
     },
     nullptr},
    {"odd_size_allowed",
     [](FrameView& v) {
         v.width = 7;
         v.height = 5;
     },
     nullptr},
};

class ViewProblem : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ViewProblem, NamesWhatIsWrong) {
    FrameView v = paddedNv12();
    GetParam().spoil(v);
    const char* problem = frameViewProblem(v);
    if (GetParam().problem == nullptr) {
        EXPECT_EQ(problem, nullptr) << problem;
    } else {
        ASSERT_NE(problem, nullptr);
        EXPECT_STREQ(problem, GetParam().problem);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ViewProblem, ::testing::ValuesIn(kProblems),
                         [](const ::testing::TestParamInfo<ProblemCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Refusals of stabilise ------------------------------------------------------------

struct RefusalCase {
    const char* name;
    // Spoils the source or the destination view; both are 16 x 8 NV12 views of separate
    // buffers, the destination's bytes set to the sentinel.
    void (*spoil)(FrameView& src, FrameView& dst, std::vector<uint8_t>& srcBytes);
};

const RefusalCase kRefusals[] = {
    {"src_null_plane",
     [](FrameView& s, FrameView&, std::vector<uint8_t>&) { s.planes[1] = nullptr; }},
    {"dst_short_stride",
     [](FrameView&, FrameView& d, std::vector<uint8_t>&) { d.strides[0] = 15; }},
    {"src_zero_height", [](FrameView& s, FrameView&, std::vector<uint8_t>&) { s.height = 0; }},
    {"dst_compressed", [](FrameView&, FrameView& d, std::vector<uint8_t>&) { d.fourcc = H264; }},
    {"other_width", [](FrameView&, FrameView& d, std::vector<uint8_t>&) { d.width = 14; }},
    {"other_height", [](FrameView&, FrameView& d, std::vector<uint8_t>&) { d.height = 6; }},
    {"other_format", [](FrameView&, FrameView& d, std::vector<uint8_t>&) { d.fourcc = NV21; }},
    {"same_planes", [](FrameView& s, FrameView& d, std::vector<uint8_t>&) { d = s; }},
    {"dst_chroma_inside_src_luma",
     [](FrameView& s, FrameView& d, std::vector<uint8_t>&) { d.planes[1] = s.planes[0] + 40; }},
    {"dst_luma_over_src_chroma",
     [](FrameView& s, FrameView& d, std::vector<uint8_t>& bytes) {
         // The source's chroma at the end of its buffer, the destination's luma from the end
         // of the source's luma over it.
         s.planes[1] = bytes.data() + bytes.size() - 64;
         d.planes[0] = bytes.data() + 128;
     }},
    {"narrower_than_scale",
     [](FrameView& s, FrameView& d, std::vector<uint8_t>&) {
         // The scale factor is 8: no processing image can be made of 7 columns.
         s.width = 7;
         d.width = 7;
     }},
};

class ViewRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ViewRefusal, WritesNothingAndKeepsTheState) {
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(SCALE_FACTOR, 8.0f));
    std::vector<uint8_t> srcBytes(16 * 8 + 16 * 4 + 64, 50);
    std::vector<uint8_t> dstBytes(16 * 8 + 16 * 4, kSentinel);
    FrameView src = frameView(NV12, 16, 8, srcBytes.data());
    FrameView dst = frameView(NV12, 16, 8, dstBytes.data());
    GetParam().spoil(src, dst, srcBytes);
    const std::vector<uint8_t> srcBefore = srcBytes;
    JitterquellParams before;
    s.getParams(before);
    P::sumX(s) = 1.5;

    EXPECT_FALSE(s.stabilise(src, dst));

    for (uint8_t b : dstBytes) {
        ASSERT_EQ(b, kSentinel);
    }
    EXPECT_EQ(srcBytes, srcBefore);
    JitterquellParams after;
    s.getParams(after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(P::sumX(s), 1.5);
    EXPECT_EQ(P::procWidth(s), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ViewRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// A one-row or one-column GRAY picture may have a 32-bit buffer length with a side beyond
// what the cycle's images can address: it is refused before any byte is read or written (the
// views reach far beyond their small buffers, so a read would show under AddressSanitizer).
TEST(ViewStabilise, SidesBeyondAnIntAreRefused) {
    for (const bool tall : {true, false}) {
        SCOPED_TRACE(tall ? "tall" : "wide");
        const uint32_t side = 2147483648u + 8u;
        std::vector<uint8_t> srcBytes(64, 50);
        std::vector<uint8_t> dstBytes(64, kSentinel);
        FrameView src;
        src.width = tall ? 1u : side;
        src.height = tall ? side : 1u;
        src.fourcc = GRAY;
        src.planes[0] = srcBytes.data();
        src.strides[0] = tall ? 1u : side;
        FrameView dst = src;
        dst.planes[0] = dstBytes.data();
        EXPECT_STREQ(frameViewProblem(src), "a side beyond 2147483647 pixels");
        JitterquellOpenCv s;
        EXPECT_FALSE(s.stabilise(src, dst));
        for (uint8_t b : dstBytes) {
            ASSERT_EQ(b, kSentinel);
        }
        EXPECT_EQ(P::procWidth(s), 0);
    }
}

TEST(ViewStabilise, DisjointPlanesInOneBufferAreAccepted) {
    // Source and destination planes interleaved in one buffer without touching.
    std::vector<uint8_t> bytes(2 * (16 * 8 + 16 * 4), 90);
    FrameView src = frameView(NV12, 16, 8, bytes.data());
    FrameView dst = src;
    src.planes[1] = bytes.data() + 128;
    dst.planes[0] = bytes.data() + 192;
    dst.planes[1] = bytes.data() + 320;
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(ENABLE, 0.0f));
    EXPECT_TRUE(s.stabilise(src, dst));
}

// ---- Padded views against packed frames ------------------------------------------------

// Format, odd size, type, instruction-set level, transparent border.
using PaddedCase = std::tuple<Fourcc, bool, int, SimdLevel, bool>;

class PaddedViews : public ::testing::TestWithParam<PaddedCase> {};

// A shaky clip through two stabilisers: one with packed frames and one reused result frame,
// one with padded views (source and destination planes in buffers of their own). Every
// picture byte and every published offset must agree, and no padding byte may change.
TEST_P(PaddedViews, GiveThePackedResultAndLeaveThePadding) {
    const Fourcc fourcc = std::get<0>(GetParam());
    const bool odd = std::get<1>(GetParam());
    const int type = std::get<2>(GetParam());
    const bool transparent = std::get<4>(GetParam());
    JQ_FORCE_SIMD_LEVEL(std::get<3>(GetParam()));
    const int width = odd ? 95 : 96;
    const int height = odd ? 63 : 64;
    const std::vector<cv::Mat> clip = shakyClip(width, height, 8, 4242);
    // Several paddings: odd and wide ones, a different one per plane and per picture.
    const size_t srcExtra[3] = {3, 17, 64};
    const size_t dstExtra[3] = {64, 1, 5};

    JitterquellOpenCv packed;
    JitterquellOpenCv viewed;
    for (JitterquellOpenCv* s : {&packed, &viewed}) {
        ASSERT_TRUE(s->setParam(TYPE, static_cast<float>(type)));
        ASSERT_TRUE(s->setParam(SCALE_FACTOR, type == 0 ? 2.0f : 1.0f));
        ASSERT_TRUE(s->setParam(TRANSPARENT_BORDER, transparent ? 1.0f : 0.0f));
        ASSERT_TRUE(s->setParam(X_FILTER_COEFF, 0.9f));
        ASSERT_TRUE(s->setParam(Y_FILTER_COEFF, 0.9f));
    }
    Frame result;
    PaddedPicture dst(fourcc, width, height, dstExtra, kSentinel);
    dst.fillPicture(0);  // as the packed result starts: a new zero-filled frame
    int moved = 0;
    for (size_t i = 0; i < clip.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Frame source = toRawFormat(clip[i], fourcc);
        PaddedPicture src(fourcc, width, height, srcExtra, kSentinel);
        src.fill(source);
        ASSERT_TRUE(packed.stabilise(source, result));
        ASSERT_TRUE(viewed.stabilise(src.view(), dst.view()));
        ASSERT_EQ(dst.firstDifference(result), -1);
        EXPECT_TRUE(dst.paddingIntact());
        EXPECT_TRUE(src.paddingIntact());
        EXPECT_EQ(src.firstDifference(source), -1) << "the source was written";
        float px = 0, py = 0, pa = 0, vx = 0, vy = 0, va = 0;
        packed.getOffsets(px, py, pa);
        viewed.getOffsets(vx, vy, va);
        EXPECT_EQ(px, vx);
        EXPECT_EQ(py, vy);
        EXPECT_EQ(pa, va);
        moved += px != 0.0f || py != 0.0f ? 1 : 0;
    }
    EXPECT_GT(moved, 4);  // the clip was measured and compensated
}

std::string paddedName(const ::testing::TestParamInfo<PaddedCase>& info) {
    return fourccName(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_odd" : "_even") +
           "_type" + std::to_string(std::get<2>(info.param)) + "_" +
           simdName(std::get<3>(info.param)) +
           (std::get<4>(info.param) ? "_transparent" : "_cleared");
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, PaddedViews,
                         ::testing::Combine(::testing::ValuesIn(kRawFormats), ::testing::Bool(),
                                            ::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kSimdLevels),
                                            ::testing::Values(true)),
                         paddedName);

INSTANTIATE_TEST_SUITE_P(Cleared, PaddedViews,
                         ::testing::Combine(::testing::ValuesIn(kRawFormats),
                                            ::testing::Values(true), ::testing::Values(2),
                                            ::testing::Values(SimdLevel::Avx2),
                                            ::testing::Values(false)),
                         paddedName);

// A constant rotation turns the planar formats' whole-pixel move into the translation of the
// rotation; a disabled stabiliser copies. Both through views as through frames.
TEST(PaddedViewsEdge, ConstantRotationAndDisabledCycles) {
    for (const Fourcc fourcc : kRawFormats) {
        SCOPED_TRACE(fourccName(fourcc));
        const std::vector<cv::Mat> clip = shakyClip(64, 48, 5, 7);
        const size_t extra[3] = {8, 8, 8};
        JitterquellOpenCv packed;
        JitterquellOpenCv viewed;
        for (JitterquellOpenCv* s : {&packed, &viewed}) {
            ASSERT_TRUE(s->setParam(CONST_A_OFFSET, 0.05f));
            ASSERT_TRUE(s->setParam(CONST_X_OFFSET, 3.0f));
        }
        Frame result;
        PaddedPicture dst(fourcc, 64, 48, extra, kSentinel);
        dst.fillPicture(0);
        for (size_t i = 0; i < clip.size(); ++i) {
            if (i == 3) {
                ASSERT_TRUE(packed.setParam(ENABLE, 0.0f));
                ASSERT_TRUE(viewed.setParam(ENABLE, 0.0f));
            }
            const Frame source = toRawFormat(clip[i], fourcc);
            PaddedPicture src(fourcc, 64, 48, extra, kSentinel);
            src.fill(source);
            ASSERT_TRUE(packed.stabilise(source, result));
            ASSERT_TRUE(viewed.stabilise(src.view(), dst.view()));
            ASSERT_EQ(dst.firstDifference(result), -1) << "frame " << i;
            EXPECT_TRUE(dst.paddingIntact());
        }
    }
}

}  // namespace
