#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "TestSupport.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr uint8_t kSentinel = 0xFF;  // never produced by the source pattern

// The plane layout of each format, written out here rather than taken from the library.
struct TestPlane {
    uint64_t offset;
    int64_t rows;
    int64_t rowBytes;
};

std::vector<TestPlane> planesOf(Fourcc f, int64_t w, int64_t h) {
    switch (f) {
        case GRAY:
            return {{0, h, w}};
        case RGB24:
        case BGR24:
        case YUV24:
            return {{0, h, 3 * w}};
        case YUYV:
        case UYVY:
            return {{0, h, 2 * w}};
        case NV12:
        case NV21:
            return {{0, h, w}, {static_cast<uint64_t>(w * h), h / 2, w}};
        case YU12:
        case YV12: {
            // The chroma planes follow the w * h luma bytes, also for an odd width.
            const uint64_t chroma = static_cast<uint64_t>(w * h);
            return {{0, h, w},
                    {chroma, h / 2, w / 2},
                    {chroma + static_cast<uint64_t>((h / 2) * (w / 2)), h / 2, w / 2}};
        }
        default:
            return {};
    }
}

// Every byte encodes its plane, row and column; values run from 1 to 251.
Frame positionCoded(uint32_t w, uint32_t h, Fourcc f) {
    Frame frame(w, h, f);
    const std::vector<TestPlane> planes = planesOf(f, w, h);
    for (size_t p = 0; p < planes.size(); ++p) {
        for (int64_t y = 0; y < planes[p].rows; ++y) {
            for (int64_t x = 0; x < planes[p].rowBytes; ++x) {
                frame.data[planes[p].offset + y * planes[p].rowBytes + x] = static_cast<uint8_t>(
                    (x * 7 + y * 13 + static_cast<int64_t>(p) * 101) % 251 + 1);
            }
        }
    }
    frame.metaA = 11;
    frame.metaB = 12;
    return frame;
}

Frame sentinelFrame(uint32_t w, uint32_t h, Fourcc f) {
    Frame frame(w, h, f);
    std::memset(frame.data, kSentinel, frame.size);
    frame.metaA = 21;
    frame.metaB = 22;
    return frame;
}

int64_t awayFromZeroEven(int64_t v) {
    return v % 2 == 0 ? v : (v > 0 ? v + 1 : v - 1);
}

// The expected destination, worked out byte by byte: destination byte (row, col) of a plane
// takes source byte (row - shiftRows, col - shiftBytes) when that lies in the plane, and for
// the chroma planes of the planar formats only inside the shortened segment.
struct Expected {
    std::vector<uint8_t> bytes;
    bool copied;  // the shift was refused and dst became a copy of src
};

Expected expectedTranslation(const Frame& src, const Frame& before, int32_t dx32, int32_t dy32) {
    const int64_t w = src.width;
    const int64_t h = src.height;
    int64_t dx = dx32;
    int64_t dy = dy32;
    if (src.fourcc == YUYV || src.fourcc == UYVY) {
        dx = awayFromZeroEven(dx);
    }
    if (src.fourcc == NV12 || src.fourcc == NV21) {
        dx = awayFromZeroEven(dx);
        dy = awayFromZeroEven(dy);
    }
    Expected e;
    if (!(std::llabs(dx) < w / 2 && std::llabs(dy) < h / 2)) {
        e.bytes.assign(src.data, src.data + src.size);
        e.copied = true;
        return e;
    }
    e.bytes.assign(before.data, before.data + before.size);
    e.copied = false;
    const std::vector<TestPlane> planes = planesOf(src.fourcc, w, h);
    for (size_t p = 0; p < planes.size(); ++p) {
        const bool planarChroma = (src.fourcc == YU12 || src.fourcc == YV12) && p > 0;
        int64_t shiftBytes = dx;
        int64_t shiftRows = dy;
        if (src.fourcc == RGB24 || src.fourcc == BGR24 || src.fourcc == YUV24) {
            shiftBytes = 3 * dx;
        } else if (src.fourcc == YUYV || src.fourcc == UYVY) {
            shiftBytes = 2 * dx;
        } else if ((src.fourcc == NV12 || src.fourcc == NV21) && p > 0) {
            shiftRows = dy / 2;  // one chroma row covers two luma rows
        } else if (planarChroma) {
            shiftBytes = dx / 2;
            shiftRows = dy / 2;
        }
        const int64_t windowStart = shiftBytes > 0 ? shiftBytes : 0;
        const int64_t windowEnd = windowStart + (w - std::llabs(dx)) / 2;
        const TestPlane& plane = planes[p];
        for (int64_t row = 0; row < plane.rows; ++row) {
            for (int64_t col = 0; col < plane.rowBytes; ++col) {
                const int64_t fromRow = row - shiftRows;
                const int64_t fromCol = col - shiftBytes;
                if (fromRow < 0 || fromRow >= plane.rows || fromCol < 0 ||
                    fromCol >= plane.rowBytes) {
                    continue;
                }
                if (planarChroma && (col < windowStart || col >= windowEnd)) {
                    continue;
                }
                e.bytes[plane.offset + row * plane.rowBytes + col] =
                    src.data[plane.offset + fromRow * plane.rowBytes + fromCol];
            }
        }
    }
    return e;
}

struct ShiftCase {
    Fourcc fourcc;
    uint32_t w;
    uint32_t h;
    int32_t dx;
    int32_t dy;
    bool refused;  // expected to fail the guard
};

std::string shiftName(int32_t v) {
    if (v == kMin) {
        return "Min";
    }
    if (v == kMax) {
        return "Max";
    }
    return v < 0 ? "m" + std::to_string(-static_cast<int64_t>(v)) : std::to_string(v);
}

class Translation : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(Translation, WritesExactlyTheShiftedSegments) {
    const ShiftCase& c = GetParam();
    const Frame src = positionCoded(c.w, c.h, c.fourcc);
    const Frame srcBefore(src);
    Frame dst = sentinelFrame(c.w, c.h, c.fourcc);
    uint8_t* const buffer = dst.data;
    const Expected expected = expectedTranslation(src, dst, c.dx, c.dy);
    ASSERT_EQ(expected.copied, c.refused);

    ASSERT_TRUE(translateByFormat(src, dst, c.dx, c.dy));

    ASSERT_EQ(dst.size, src.size);
    EXPECT_EQ(dst.data, buffer);  // written in place, never reallocated
    EXPECT_EQ(dst.width, c.w);
    EXPECT_EQ(dst.height, c.h);
    EXPECT_EQ(dst.fourcc, c.fourcc);
    for (uint32_t i = 0; i < dst.size; ++i) {
        ASSERT_EQ(dst.data[i], expected.bytes[i]) << "byte " << i;
    }
    // A refused shift copies the whole frame, metadata included; a shift writes pixels only.
    EXPECT_EQ(dst.metaA, c.refused ? 11u : 21u);
    EXPECT_EQ(dst.metaB, c.refused ? 12u : 22u);
    EXPECT_EQ(std::memcmp(src.data, srcBefore.data, src.size), 0);  // source untouched
}

INSTANTIATE_TEST_SUITE_P(
    Table, Translation,
    ::testing::Values(
        // GRAY: one plane, one byte a pixel; w/2 = 4 and h/2 = 2 for 8 x 4.
        ShiftCase{GRAY, 8, 4, 1, 0, false}, ShiftCase{GRAY, 8, 4, -1, 0, false},
        ShiftCase{GRAY, 8, 4, 0, 1, false}, ShiftCase{GRAY, 8, 4, 0, -1, false},
        ShiftCase{GRAY, 8, 4, 3, 1, false}, ShiftCase{GRAY, 8, 4, -3, -1, false},
        ShiftCase{GRAY, 8, 4, 0, 0, false}, ShiftCase{GRAY, 8, 4, 4, 0, true},
        ShiftCase{GRAY, 8, 4, -4, 0, true}, ShiftCase{GRAY, 8, 4, 0, 2, true},
        ShiftCase{GRAY, 8, 4, 0, -2, true}, ShiftCase{GRAY, 8, 4, kMin, 0, true},
        ShiftCase{GRAY, 8, 4, 0, kMin, true}, ShiftCase{GRAY, 8, 4, kMax, 0, true},
        ShiftCase{GRAY, 5, 6, 1, 2, false}, ShiftCase{GRAY, 5, 6, -1, -2, false},
        ShiftCase{GRAY, 5, 6, 2, 0, true}, ShiftCase{GRAY, 5, 6, -2, 0, true},
        ShiftCase{GRAY, 5, 6, 0, 3, true}, ShiftCase{GRAY, 1, 1, 0, 0, true},
        // Three bytes a pixel.
        ShiftCase{RGB24, 7, 5, 2, 1, false}, ShiftCase{RGB24, 7, 5, -2, -1, false},
        ShiftCase{RGB24, 7, 5, 3, 0, true}, ShiftCase{BGR24, 6, 4, -1, 1, false},
        ShiftCase{YUV24, 9, 3, -3, 0, false}, ShiftCase{YUV24, 9, 3, 4, 0, true},
        ShiftCase{YUV24, 9, 3, 0, kMin, true},
        // Packed 4:2:2: dx made even, whole pixel pairs.
        ShiftCase{YUYV, 8, 4, 1, 0, false}, ShiftCase{YUYV, 8, 4, -1, 0, false},
        ShiftCase{YUYV, 8, 4, 2, 1, false}, ShiftCase{YUYV, 8, 4, 0, -1, false},
        ShiftCase{YUYV, 8, 4, 3, 0, true}, ShiftCase{YUYV, 4, 4, 1, 0, true},
        ShiftCase{YUYV, 8, 4, kMax, 0, true}, ShiftCase{YUYV, 8, 4, kMin, 0, true},
        ShiftCase{UYVY, 10, 3, -3, 0, false}, ShiftCase{UYVY, 10, 4, 0, 1, false},
        ShiftCase{UYVY, 10, 3, 0, 1, true},
        // Semi-planar: dx and dy made even, chroma rows move by dy/2.
        ShiftCase{NV12, 16, 8, -3, 1, false}, ShiftCase{NV12, 16, 8, 0, -1, false},
        ShiftCase{NV12, 16, 8, 2, 2, false}, ShiftCase{NV12, 16, 8, -1, -1, false},
        ShiftCase{NV12, 16, 8, 1, 1, false}, ShiftCase{NV12, 16, 8, 7, 0, true},
        ShiftCase{NV12, 16, 8, 0, 3, true}, ShiftCase{NV12, 16, 8, kMin, kMin, true},
        ShiftCase{NV12, 16, 8, kMax, 0, true}, ShiftCase{NV12, 16, 8, 0, kMax, true},
        ShiftCase{NV12, 640, 4, 319, 0, true}, ShiftCase{NV21, 10, 6, 3, 1, false},
        ShiftCase{NV21, 10, 6, -1, -1, false}, ShiftCase{NV21, 10, 7, 2, -2, false},
        // Planar 4:2:0: chroma by the truncated half shift with the shortened segment.
        ShiftCase{YU12, 16, 8, 0, 1, false}, ShiftCase{YU12, 16, 8, 3, 2, false},
        ShiftCase{YU12, 16, 8, -3, -3, false}, ShiftCase{YU12, 16, 8, 1, 0, false},
        ShiftCase{YU12, 16, 8, -1, 1, false}, ShiftCase{YU12, 16, 8, 8, 0, true},
        ShiftCase{YU12, 15, 6, 3, 1, false}, ShiftCase{YU12, 15, 6, -3, 1, false},
        ShiftCase{YU12, 15, 6, 6, -2, false}, ShiftCase{YU12, 15, 6, 7, 0, true},
        ShiftCase{YV12, 13, 7, -5, 2, false}, ShiftCase{YV12, 13, 7, 0, 3, true},
        ShiftCase{YV12, 13, 7, 1, -1, false}, ShiftCase{YU12, 640, 4, 3, 0, false},
        ShiftCase{YU12, 640, 4, -3, 1, false}, ShiftCase{YV12, 16, 8, kMin, 0, true}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) {
        const ShiftCase& c = info.param;
        return fourccName(c.fourcc) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h) +
               "_dx" + shiftName(c.dx) + "_dy" + shiftName(c.dy);
    });

// The cases below spell out the bytes by hand, independently of the reference above.

uint8_t at(const Frame& f, uint32_t offset, uint32_t rowBytes, uint32_t row, uint32_t col) {
    return f.data[offset + row * rowBytes + col];
}

TEST(TranslationByHand, GrayOnePixelRightKeepsTheFirstColumn) {
    const Frame src = positionCoded(8, 4, GRAY);
    Frame dst = sentinelFrame(8, 4, GRAY);
    P::translateGray(src, dst, 1, 0);
    for (uint32_t y = 0; y < 4; ++y) {
        EXPECT_EQ(at(dst, 0, 8, y, 0), kSentinel);
        for (uint32_t x = 1; x < 8; ++x) {
            EXPECT_EQ(at(dst, 0, 8, y, x), at(src, 0, 8, y, x - 1));
        }
    }
}

TEST(TranslationByHand, SemiPlanarMakesBothShiftsEven) {
    // NV12, 16 x 8, dx = -3, dy = 1: moved by -4 and 2.
    const Frame src = positionCoded(16, 8, NV12);
    Frame dst = sentinelFrame(16, 8, NV12);
    P::translateSemiPlanar(src, dst, -3, 1);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            if (y >= 2 && x <= 11) {
                EXPECT_EQ(at(dst, 0, 16, y, x), at(src, 0, 16, y - 2, x + 4)) << y << "," << x;
            } else {
                EXPECT_EQ(at(dst, 0, 16, y, x), kSentinel) << y << "," << x;
            }
        }
    }
    // Chroma: 4 rows of 16 bytes from byte 128, moved one row down and two pairs left.
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            if (y >= 1 && x <= 11) {
                EXPECT_EQ(at(dst, 128, 16, y, x), at(src, 128, 16, y - 1, x + 4)) << y << "," << x;
            } else {
                EXPECT_EQ(at(dst, 128, 16, y, x), kSentinel) << y << "," << x;
            }
        }
    }
}

TEST(TranslationByHand, SemiPlanarUpOneRowMovesTwoLumaRowsAndOneChromaRow) {
    const Frame src = positionCoded(16, 8, NV12);
    Frame dst = sentinelFrame(16, 8, NV12);
    P::translateSemiPlanar(src, dst, 0, -1);
    EXPECT_EQ(std::memcmp(dst.data, src.data + 2 * 16, 6 * 16), 0);  // luma rows 0..5
    for (uint32_t i = 6 * 16; i < 128; ++i) {
        EXPECT_EQ(dst.data[i], kSentinel);  // luma rows 6 and 7
    }
    EXPECT_EQ(std::memcmp(dst.data + 128, src.data + 128 + 16, 3 * 16), 0);  // chroma 0..2
    for (uint32_t i = 128 + 3 * 16; i < dst.size; ++i) {
        EXPECT_EQ(dst.data[i], kSentinel);  // chroma row 3
    }
}

TEST(TranslationByHand, PlanarOddShiftLeavesTheLastChromaByteOfEveryRow) {
    // YU12, w = 640, dx = 3: chroma moves one byte and writes bytes 1..318 of each row.
    const uint32_t w = 640;
    const uint32_t h = 4;
    const Frame src = positionCoded(w, h, YU12);
    Frame dst = sentinelFrame(w, h, YU12);
    P::translatePlanar420(src, dst, 3, 0);
    for (uint32_t plane = 0; plane < 2; ++plane) {
        const uint32_t offset = w * h + plane * (h / 2) * (w / 2);
        for (uint32_t y = 0; y < h / 2; ++y) {
            EXPECT_EQ(at(dst, offset, w / 2, y, 0), kSentinel);
            EXPECT_EQ(at(dst, offset, w / 2, y, 319), kSentinel);
            for (uint32_t x = 1; x <= 318; ++x) {
                ASSERT_EQ(at(dst, offset, w / 2, y, x), at(src, offset, w / 2, y, x - 1))
                    << "plane " << plane << " row " << y << " byte " << x;
            }
        }
    }
    // Luma: every row moved three bytes right, bytes 0..2 kept.
    for (uint32_t y = 0; y < h; ++y) {
        EXPECT_EQ(at(dst, 0, w, y, 2), kSentinel);
        EXPECT_EQ(std::memcmp(dst.data + y * w + 3, src.data + y * w, w - 3), 0);
    }
}

// An odd width: the chroma planes start after the w * h luma bytes, so the last luma row
// moves like every other and the second chroma plane is written.
TEST(TranslationByHand, PlanarOddWidthMovesTheLastLumaRowAndBothChromaPlanes) {
    const uint32_t w = 15;
    const uint32_t h = 6;
    for (const Fourcc f : {YU12, YV12}) {
        SCOPED_TRACE(fourccName(f));
        const Frame src = positionCoded(w, h, f);
        Frame dst = sentinelFrame(w, h, f);
        P::translatePlanar420(src, dst, 2, 2);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t expected =
                    (y >= 2 && x >= 2) ? at(src, 0, w, y - 2, x - 2) : kSentinel;
                ASSERT_EQ(at(dst, 0, w, y, x), expected) << "luma " << y << "," << x;
            }
        }
        // Chroma planes of 3 rows of 7 bytes, moved one row down and one byte right; the
        // segment is (15 - 2) / 2 = 6 bytes, so byte 7 would be the first past it.
        for (uint32_t plane = 0; plane < 2; ++plane) {
            const uint32_t offset = w * h + plane * 3 * 7;
            for (uint32_t y = 0; y < 3; ++y) {
                for (uint32_t x = 0; x < 7; ++x) {
                    const uint8_t expected =
                        (y >= 1 && x >= 1) ? at(src, offset, 7, y - 1, x - 1) : kSentinel;
                    ASSERT_EQ(at(dst, offset, 7, y, x), expected)
                        << "chroma plane " << plane << " " << y << "," << x;
                }
            }
        }
        // The bytes after the second chroma plane are not part of any plane.
        for (uint32_t i = w * h + 2 * 3 * 7; i < dst.size; ++i) {
            EXPECT_EQ(dst.data[i], kSentinel) << "byte " << i;
        }
    }
}

TEST(TranslationByHand, PlanarOneRowDownLeavesTheChromaInPlace) {
    const Frame src = positionCoded(16, 8, YV12);
    Frame dst = sentinelFrame(16, 8, YV12);
    P::translatePlanar420(src, dst, 0, 1);
    for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(dst.data[x], kSentinel);  // luma row 0 kept
    }
    EXPECT_EQ(std::memcmp(dst.data + 16, src.data, 7 * 16), 0);
    EXPECT_EQ(std::memcmp(dst.data + 128, src.data + 128, 64), 0);  // both chroma planes
}

TEST(TranslationByHand, Packed422OddShiftMovesWholePairs) {
    // YUYV, w = 8, dx = -1: two pixels, four bytes, to the left.
    const Frame src = positionCoded(8, 2, YUYV);
    Frame dst = sentinelFrame(8, 2, YUYV);
    P::translatePacked422(src, dst, -1, 0);
    for (uint32_t y = 0; y < 2; ++y) {
        EXPECT_EQ(std::memcmp(dst.data + y * 16, src.data + y * 16 + 4, 12), 0);
        for (uint32_t x = 12; x < 16; ++x) {
            EXPECT_EQ(at(dst, 0, 16, y, x), kSentinel);
        }
    }
}

TEST(TranslationByHand, RefusedShiftCopiesTheWholeFrame) {
    Frame src = positionCoded(8, 4, GRAY);
    src.size = 20;  // a shorter valid length travels with the copy
    Frame dst = sentinelFrame(8, 4, GRAY);
    P::translateGray(src, dst, 0, kMin);
    EXPECT_EQ(dst.size, 20u);
    EXPECT_EQ(std::memcmp(dst.data, src.data, 20), 0);
    EXPECT_EQ(dst.metaA, 11u);
}

}  // namespace
