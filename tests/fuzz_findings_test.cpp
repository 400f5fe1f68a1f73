// Inputs on which the fuzz targets in fuzz/ found the library at fault, kept as ordinary tests
// so that the fault cannot come back unnoticed.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "Frame.h"

using namespace qv::quell;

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

}  // namespace
