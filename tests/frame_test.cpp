/*
 * Checks how a Frame sizes, fills, copies, moves and frees its pixel buffer. Two lengths matter
 * throughout: the allocation, which follows from width, height and format, and size, the count of
 * valid bytes, which may be smaller. Constructor tests cover both, then assignment tests cover
 * buffer reuse against replacement and the capping of copies. The ownership tests build frames by
 * hand over outside memory: a default Frame has ownsData false, so a pointer stored in data is
 * borrowed and must outlive its use there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Frame.h"

using namespace qv::quell;

namespace {

struct SizingCase {
    // The code is held twice, as the enum constant and as a literal number, so a changed constant
    // fails instead of being compared with itself.
    Fourcc fourcc;
    uint32_t fourccValue;
    const char* chars;
    uint32_t width;
    uint32_t height;
    // Expected buffer length in bytes.
    uint32_t length;
};

class FrameSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(FrameSizing, AllocatesTheFormatsZeroFilledBufferLength) {
    const SizingCase& c = GetParam();
    EXPECT_EQ(static_cast<uint32_t>(c.fourcc), c.fourccValue);
    uint32_t packed = 0;
    std::memcpy(&packed, c.chars, 4);  // the first character is the lowest byte
    // For "RGB3" the bytes 52 47 42 33 (hex) read as 0x33424752 on a little-endian machine, which
    // this comparison relies on.
    EXPECT_EQ(packed, c.fourccValue);

    Frame f(c.width, c.height, c.fourcc);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.fourcc, c.fourcc);
    EXPECT_EQ(f.size, c.length);
    // A fatal check, because the loop below reads through the pointer.
    ASSERT_NE(f.data, nullptr);
    EXPECT_TRUE(f.ownsData);
    for (uint32_t i = 0; i < f.size; ++i) {
        ASSERT_EQ(f.data[i], 0) << "byte " << i;
    }
}

// The odd heights pin the rounding of the 4:2:0 formats: NV12 at 4 x 5 is 4 * (5 + 5 / 2) = 28
// bytes with integer division, not 30, and YU12 at 5 x 5 is 5 * 7 = 35. The compressed formats get
// four bytes per pixel, so H264 at 3 x 2 is 24.
INSTANTIATE_TEST_SUITE_P(AllFormats, FrameSizing,
                         ::testing::Values(SizingCase{RGB24, 0x33424752, "RGB3", 5, 3, 45},
                                           SizingCase{BGR24, 0x33524742, "BGR3", 5, 3, 45},
                                           SizingCase{YUV24, 0x33565559, "YUV3", 5, 3, 45},
                                           SizingCase{YUYV, 0x56595559, "YUYV", 4, 3, 24},
                                           SizingCase{UYVY, 0x59565955, "UYVY", 4, 3, 24},
                                           SizingCase{GRAY, 0x59415247, "GRAY", 7, 3, 21},
                                           SizingCase{NV12, 0x3231564E, "NV12", 4, 5, 28},
                                           SizingCase{NV21, 0x3132564E, "NV21", 4, 5, 28},
                                           SizingCase{YU12, 0x32315559, "YU12", 5, 5, 35},
                                           SizingCase{YV12, 0x32315659, "YV12", 6, 4, 36},
                                           SizingCase{H264, 0x34363248, "H264", 3, 2, 24},
                                           SizingCase{HEVC, 0x43564548, "HEVC", 3, 2, 24},
                                           SizingCase{JPEG, 0x4745504A, "JPEG", 100, 100, 40000}),
                         [](const ::testing::TestParamInfo<SizingCase>& info) {
                             // The four letters become the test's name suffix, so they must stay
                             // unique and alphanumeric, as GoogleTest requires.
                             return std::string(info.param.chars);
                         });

// The format is a parameter because an empty frame still carries one: the format it was built with
// or had before release, or YUV24 by default.
void expectEmpty(const Frame& f, Fourcc fourcc) {
    EXPECT_EQ(f.width, 0u);
    EXPECT_EQ(f.height, 0u);
    EXPECT_EQ(f.fourcc, fourcc);
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.metaA, 0u);
    EXPECT_EQ(f.metaB, 0u);
    EXPECT_EQ(f.data, nullptr);
    EXPECT_FALSE(f.ownsData);
}

TEST(FrameConstruction, DefaultIsTheEmptyYuv24Frame) {
    expectEmpty(Frame(), YUV24);
}

TEST(FrameConstruction, ZeroWidthOrHeightGivesAnEmptyFrameOfThatFormat) {
    expectEmpty(Frame(640, 0, GRAY), GRAY);
    expectEmpty(Frame(0, 480, NV12), NV12);
}

TEST(FrameConstruction, UnknownFormatGivesTheDefaultFrame) {
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // The geometry and the four bytes are dropped along with the unknown code; none of them
    // reaches the result.
    expectEmpty(Frame(640, 480, static_cast<Fourcc>(0x12345678), 4, bytes), YUV24);
}

TEST(FrameConstruction, GeometryBeyond32BitLengthGivesTheDefaultFrame) {
    // 65536 * 65536 is exactly 2^32, which would wrap to 0 in 32 bits.
    expectEmpty(Frame(65536, 65536, GRAY), YUV24);
    // Here the pixel count, 1.6 billion, still fits; only the factor of 3 bytes takes it to 4.8
    // billion, past the limit of 4294967295.
    expectEmpty(Frame(40000, 40000, RGB24), YUV24);
}

TEST(FrameConstruction, CopiesCallerBytesThatFitAndIgnoresLongerData) {
    const uint8_t bytes[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    Frame partial(2, 2, RGB24, 5, bytes);
    ASSERT_NE(partial.data, nullptr);
    EXPECT_EQ(partial.size, 5u);
    const std::vector<uint8_t> expected = {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0};
    // Reading 12 bytes while size is 5 is valid because the allocation is a whole picture, 2 * 2 *
    // 3.
    EXPECT_EQ(std::vector<uint8_t>(partial.data, partial.data + 12), expected);

    // One byte too many means nothing is copied, not a truncated copy: the frame stays zeroed and
    // reports its full 12 bytes.
    Frame tooLong(2, 2, RGB24, 13, bytes);
    EXPECT_EQ(tooLong.size, 12u);
    EXPECT_EQ(std::vector<uint8_t>(tooLong.data, tooLong.data + 12), std::vector<uint8_t>(12, 0));
}

// Fills the frame with bytes that step by 7, modulo 256, and derives both meta values from the
// seed, so seed 3 gives metaA 14 and metaB 25.
Frame patterned(uint32_t w, uint32_t h, Fourcc fourcc, uint8_t seed) {
    Frame f(w, h, fourcc);
    for (uint32_t i = 0; i < f.size; ++i) {
        f.data[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    f.metaA = 11u + seed;
    f.metaB = 22u + seed;
    return f;
}

TEST(FrameAssignment, SameGeometryReusesTheBufferAndCopiesMeta) {
    Frame src = patterned(640, 480, YUV24, 3);
    Frame dst(640, 480, YUV24);
    const uint8_t* buffer = dst.data;
    dst = src;
    EXPECT_EQ(dst.data, buffer);
    EXPECT_EQ(dst.size, 921600u);
    EXPECT_EQ(dst.metaA, 14u);
    EXPECT_EQ(dst.metaB, 25u);
    EXPECT_EQ(std::memcmp(dst.data, src.data, dst.size), 0);
    EXPECT_NE(dst.data, src.data);
}

TEST(FrameAssignment, OtherGeometryReplacesTheBuffer) {
    Frame src = patterned(640, 480, YUV24, 1);
    Frame dst(320, 240, YUV24);
    dst = src;
    EXPECT_EQ(dst.width, 640u);
    EXPECT_EQ(dst.height, 480u);
    EXPECT_EQ(dst.size, 921600u);
    EXPECT_TRUE(dst.ownsData);
    EXPECT_NE(dst.data, src.data);
    EXPECT_EQ(std::memcmp(dst.data, src.data, dst.size), 0);
}

TEST(FrameAssignment, PartialSizeTravelsAndTheRestStaysZero) {
    const uint8_t bytes[5] = {9, 9, 9, 9, 9};
    Frame src(2, 2, RGB24, 5, bytes);
    // This 16-byte buffer has another geometry, so the assignment must leave a zeroed 12-byte
    // picture behind the 5 valid bytes.
    Frame dst(4, 4, GRAY);
    dst = src;
    EXPECT_EQ(dst.size, 5u);
    EXPECT_EQ(std::vector<uint8_t>(dst.data, dst.data + 12),
              (std::vector<uint8_t>{9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FrameAssignment, SelfAssignmentChangesNothing) {
    Frame f = patterned(4, 4, GRAY, 5);
    const uint8_t* buffer = f.data;
    Frame& alias = f;
    f = alias;
    EXPECT_EQ(f.data, buffer);
    EXPECT_EQ(f.size, 16u);
    // Byte 1 is 1 * 7 + 5 = 12, so the contents survived as well as the pointer.
    EXPECT_EQ(f.data[1], 12);
}

TEST(FrameAssignment, UnknownFormatKeepsTheBufferAndSize) {
    Frame dst = patterned(4, 4, GRAY, 0);
    uint8_t* buffer = dst.data;
    // The fields are set by hand because the constructor would turn an unknown code into the
    // default frame.
    Frame unknown;
    unknown.width = 8;
    unknown.height = 8;
    unknown.fourcc = static_cast<Fourcc>(0x12345678);
    dst = unknown;
    EXPECT_EQ(dst.width, 8u);
    EXPECT_EQ(dst.fourcc, static_cast<Fourcc>(0x12345678));
    EXPECT_EQ(dst.data, buffer);
    EXPECT_EQ(dst.size, 16u);
}

TEST(FrameAssignment, HandFilledSizeNeverWritesPastTheBuffer) {
    // The source claims more valid bytes than a 4 x 4 GRAY buffer holds.
    std::vector<uint8_t> big(64, 0xAB);
    Frame src;
    src.width = 4;
    src.height = 4;
    src.fourcc = GRAY;
    src.size = 64;
    src.data = big.data();
    // Equal geometry takes the path that reuses the buffer, where the copy must stop at 16 of the
    // claimed 64 bytes.
    Frame dst(4, 4, GRAY);
    dst = src;
    EXPECT_EQ(dst.size, 16u);
    EXPECT_EQ(dst.data[15], 0xAB);

    Frame other(2, 2, GRAY);
    other = src;  // reallocating path: the claim is larger than the new buffer
    EXPECT_EQ(other.size, 16u);
    src.data = nullptr;  // not owned by src; keep the destructor away from it
}

// A destination over a foreign buffer vouches only for its valid length: an assignment of
// the same geometry copies no more than that, however much the source holds.
TEST(FrameAssignment, ForeignDestinationTakesNoMoreThanItsValidLength) {
    // The vector really has 24 bytes, so a copy of the full 16 would show up as changed filler;
    // source bytes 10 to 15 run from 73 to 108 in steps of 7 and never equal 0x5A, which is 90.
    std::vector<uint8_t> foreign(24, 0x5A);
    Frame dst;
    dst.width = 4;
    dst.height = 4;
    dst.fourcc = GRAY;
    dst.size = 10;  // the buffer behind it has room for 10 picture bytes only
    dst.data = foreign.data();
    const Frame src = patterned(4, 4, GRAY, 3);
    dst = src;
    EXPECT_EQ(dst.size, 10u);
    EXPECT_EQ(std::memcmp(foreign.data(), src.data, 10), 0);
    for (size_t i = 10; i < foreign.size(); ++i) {
        EXPECT_EQ(foreign[i], 0x5A) << "byte " << i;
    }
    dst.data = nullptr;
}

// A source that claims more valid bytes than its geometry's buffer: a copy into a new buffer
// takes the bytes of one picture and reports that length.
TEST(FrameAssignment, ClaimBeyondTheNewBufferIsCappedToIt) {
    std::vector<uint8_t> big(64);
    for (size_t i = 0; i < big.size(); ++i) {
        // Starting at 1 keeps the bytes distinct and nonzero, so a buffer left zeroed cannot pass.
        big[i] = static_cast<uint8_t>(i + 1);
    }
    Frame src;
    src.width = 4;
    src.height = 2;
    src.fourcc = GRAY;
    src.size = 64;
    src.data = big.data();
    Frame dst(3, 3, RGB24);
    dst = src;
    ASSERT_EQ(dst.size, 8u);
    EXPECT_EQ(std::memcmp(dst.data, big.data(), 8), 0);
    // Copy construction has to apply the same cap of 4 * 2 = 8 bytes as assignment.
    Frame copy(src);
    ASSERT_EQ(copy.size, 8u);
    EXPECT_EQ(std::memcmp(copy.data, big.data(), 8), 0);
    src.data = nullptr;
}

TEST(FrameAssignment, GeometryBeyond32BitLengthIsRefused) {
    Frame dst = patterned(4, 4, GRAY, 2);
    uint8_t* buffer = dst.data;
    Frame huge;
    huge.width = 65536;
    huge.height = 65536;
    huge.fourcc = RGB24;
    // Unlike an unknown format, an oversized geometry leaves the destination wholly as it was,
    // metaA (11 + 2) included.
    dst = huge;
    EXPECT_EQ(dst.width, 4u);
    EXPECT_EQ(dst.fourcc, GRAY);
    EXPECT_EQ(dst.data, buffer);
    EXPECT_EQ(dst.metaA, 13u);
}

TEST(FrameCopies, CopyConstructionNeverSharesTheBuffer) {
    Frame src = patterned(6, 4, NV12, 4);
    Frame copy(src);
    EXPECT_NE(copy.data, src.data);
    EXPECT_TRUE(copy.ownsData);
    EXPECT_EQ(copy.size, src.size);
    EXPECT_EQ(copy.metaA, src.metaA);
    EXPECT_EQ(std::memcmp(copy.data, src.data, src.size), 0);
}

TEST(FrameCopies, MoveTransfersOwnershipAndEmptiesTheSource) {
    Frame src = patterned(6, 4, GRAY, 4);
    uint8_t* buffer = src.data;
    Frame moved(std::move(src));
    EXPECT_EQ(moved.data, buffer);
    EXPECT_TRUE(moved.ownsData);
    // The source is read after the move on purpose: it must have given up its pointer and
    // ownership, or two destructors would free one buffer.
    expectEmpty(src, GRAY);

    Frame target(2, 2, RGB24);
    target = std::move(moved);
    EXPECT_EQ(target.data, buffer);
    EXPECT_EQ(target.fourcc, GRAY);
    expectEmpty(moved, GRAY);
}

TEST(FrameRelease, EmptiesTheFrameAndKeepsItsFormat) {
    Frame f = patterned(8, 8, NV21, 1);
    f.release();
    expectEmpty(f, NV21);
    f.release();  // a second release frees nothing
    expectEmpty(f, NV21);
}

TEST(FrameRelease, ForeignBufferIsNeverFreed) {
    uint8_t bytes[16] = {};
    Frame f;
    f.width = 4;
    f.height = 4;
    f.fourcc = GRAY;
    f.size = 16;
    f.data = bytes;
    f.release();  // must not free the caller's array
    EXPECT_EQ(f.data, nullptr);
    Frame g;
    g.width = 4;
    g.height = 4;
    g.fourcc = GRAY;
    g.size = 16;
    g.data = bytes;
    g = Frame(2, 2, GRAY);  // reallocation drops the foreign pointer without freeing it
    EXPECT_TRUE(g.ownsData);
    EXPECT_NE(g.data, bytes);
}

}  // namespace
