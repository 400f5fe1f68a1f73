// Inputs on which the fuzz targets in fuzz/ found the library at fault, kept as ordinary tests
// so that the fault cannot come back unnoticed.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "Frame.h"
#include "JitterquellOpenCv.h"
#include "Probe.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// A host fills a frame by hand with a buffer of its own whose valid length is longer than
// the picture of the frame's geometry needs. A copy gets a buffer of the picture's length and
// must hold the host's first bytes, not zeros that claim to be valid.
struct LongHostFrame {
    const char* name;
    uint32_t width;
    uint32_t height;
    Fourcc fourcc;
    uint32_t pictureLength;
};

void PrintTo(const LongHostFrame& c, std::ostream* os) {
    *os << c.name;
}

class HostFrameLongerThanItsPicture : public ::testing::TestWithParam<LongHostFrame> {
protected:
    void SetUp() override {
        const LongHostFrame& c = GetParam();
        hostBytes.resize(c.pictureLength + 8);
        for (size_t i = 0; i < hostBytes.size(); ++i) {
            hostBytes[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        host.width = c.width;
        host.height = c.height;
        host.fourcc = c.fourcc;
        host.size = static_cast<uint32_t>(hostBytes.size());
        host.data = hostBytes.data();
        host.ownsData = false;
    }
    void TearDown() override { host.data = nullptr; }

    void expectPictureOf(const Frame& copy) {
        const LongHostFrame& c = GetParam();
        ASSERT_NE(copy.data, nullptr);
        EXPECT_NE(copy.data, host.data);
        EXPECT_EQ(copy.size, c.pictureLength);
        EXPECT_EQ(std::memcmp(copy.data, hostBytes.data(), c.pictureLength), 0);
    }

    std::vector<uint8_t> hostBytes;
    Frame host;
};

TEST_P(HostFrameLongerThanItsPicture, CopyConstructionKeepsThePicture) {
    const Frame copy(host);
    expectPictureOf(copy);
}

TEST_P(HostFrameLongerThanItsPicture, AssignmentToAnotherGeometryKeepsThePicture) {
    Frame target(5, 3, YUYV);
    target = host;
    expectPictureOf(target);
}

TEST_P(HostFrameLongerThanItsPicture, AssignmentToTheSameGeometryKeepsThePicture) {
    Frame target(GetParam().width, GetParam().height, GetParam().fourcc);
    target = host;
    expectPictureOf(target);
}

INSTANTIATE_TEST_SUITE_P(Formats, HostFrameLongerThanItsPicture,
                         ::testing::Values(LongHostFrame{"RGB24_2x2", 2, 2, RGB24, 12},
                                           LongHostFrame{"GRAY_3x3", 3, 3, GRAY, 9},
                                           LongHostFrame{"NV12_4x4", 4, 4, NV12, 24},
                                           LongHostFrame{"JPEG_2x2", 2, 2, JPEG, 16}),
                         [](const ::testing::TestParamInfo<LongHostFrame>& info) {
                             return info.param.name;
                         });

// A packed YUV24 picture reduced to the processing size by nearest-neighbour sampling. Where
// the processing image is wider than the picture, several processing columns take the
// picture's last pixel, whose three bytes end the row and, on the last row, the buffer: the
// reduction must read nothing beyond them (the frame is allocated at its exact size, so
// AddressSanitizer sees a single byte too many). The luma is that of cv::resize.
struct ReducedPicture {
    const char* name;
    uint32_t width;
    uint32_t height;
    int type;
    int scale;
};

void PrintTo(const ReducedPicture& c, std::ostream* os) {
    *os << c.name;
}

class Yuv24Reduction : public ::testing::TestWithParam<ReducedPicture> {};

TEST_P(Yuv24Reduction, ReadsOnlyThePictureAndTakesItsNearestLuma) {
    const ReducedPicture& c = GetParam();
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(TYPE, static_cast<float>(c.type)));
    ASSERT_TRUE(s.setParam(SCALE_FACTOR, static_cast<float>(c.scale)));
    Frame src(c.width, c.height, YUV24);
    for (uint32_t i = 0; i < src.size; ++i) {
        src.data[i] = static_cast<uint8_t>(i * 7 + i / 3);
    }
    Frame dst;
    ASSERT_TRUE(s.stabilise(src, dst));

    const cv::Mat& gray = P::grayFrame(s, 1 - P::curIndex(s));
    const cv::Mat picture(static_cast<int>(c.height), static_cast<int>(c.width), CV_8UC3, src.data);
    cv::Mat reduced;
    cv::resize(picture, reduced, gray.size(), 0, 0, cv::INTER_NEAREST);
    cv::Mat luma;
    cv::extractChannel(reduced, luma, 0);
    EXPECT_EQ(cv::norm(gray, luma, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Yuv24Reduction,
    ::testing::Values(ReducedPicture{"fft_64x48_enlarged", 64, 48, 0, 1},
                      ReducedPicture{"fft_7x5_enlarged", 7, 5, 0, 1},
                      ReducedPicture{"fft_1x1_enlarged", 1, 1, 0, 1},
                      ReducedPicture{"fft_300x200_rows_enlarged", 300, 200, 0, 1},
                      ReducedPicture{"fft_640x480_reduced", 640, 480, 0, 1},
                      ReducedPicture{"flow_33x21_scale_2", 33, 21, 1, 2},
                      ReducedPicture{"flow_64x48_scale_3", 64, 48, 2, 3}),
    [](const ::testing::TestParamInfo<ReducedPicture>& info) { return info.param.name; });

}  // namespace
