#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "SimdLevels.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// Scratch entries not written by the detector keep this value.
constexpr uint16_t kUntouched = 0xBEEF;

// A gray image of exactly width x height bytes whose 3 x 3 blocks sum to chosen values.
struct BlockImage {
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> pixels;

    BlockImage(uint32_t w, uint32_t h, uint8_t fill = 0)
        : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}

    uint32_t blocksAcross() const { return width / 3; }
    uint32_t blocksDown() const { return height / 3; }

    // Spreads sum over the nine pixels of block (r, c): the first sum % 9 get one more.
    void setBlock(uint32_t r, uint32_t c, int sum) {
        const int base = sum / 9;
        const int extra = sum % 9;
        for (int i = 0; i < 9; ++i) {
            const size_t y = 3 * r + i / 3;
            const size_t x = 3 * c + i % 3;
            pixels[y * width + x] = static_cast<uint8_t>(base + (i < extra ? 1 : 0));
        }
    }

    template <typename F>
    void setBlocks(F sumOf) {
        for (uint32_t r = 0; r < blocksDown(); ++r) {
            for (uint32_t c = 0; c < blocksAcross(); ++c) {
                setBlock(r, c, sumOf(r, c));
            }
        }
    }
};

// Drives detectFeatures with scratch arrays of exactly procWidth x procHeight entries,
// pre-filled with a marker so that the entries the detector writes can be told apart.
class Detector {
public:
    std::vector<cv::Point2f> detect(const BlockImage& image) {
        size(image.width, image.height);
        return P::detectFeatures(s, image.pixels.data(), image.width, image.height);
    }

    void size(uint32_t width, uint32_t height) {
        P::procWidth(s) = static_cast<int32_t>(width);
        P::procHeight(s) = static_cast<int32_t>(height);
        n = static_cast<size_t>(width) * height;
        P::blockSumsArray(s).reset(new uint16_t[n]);
        P::cornerResponseArray(s).reset(new uint16_t[n]);
        std::fill(P::blockSums(s), P::blockSums(s) + n, kUntouched);
        std::fill(P::cornerResponse(s), P::cornerResponse(s) + n, kUntouched);
        across = width / 3;
    }

    uint16_t response(uint32_t r, uint32_t c) { return P::cornerResponse(s)[r * across + c]; }
    uint16_t blockSum(uint32_t r, uint32_t c) { return P::blockSums(s)[r * across + c]; }

    JitterquellOpenCv s;
    size_t n{0};
    uint32_t across{0};
};

int responseOf(const std::vector<int>& five, int centre) {
    int sum = 0;
    for (int v : five) {
        sum += v;
    }
    return std::abs(sum / 5 - centre);
}

std::vector<std::pair<float, float>> coords(const std::vector<cv::Point2f>& points) {
    std::vector<std::pair<float, float>> out;
    for (const cv::Point2f& p : points) {
        out.emplace_back(p.x, p.y);
    }
    return out;
}

using Coords = std::vector<std::pair<float, float>>;

// ---------------------------------------------------------------------------------------
// One neighbourhood, classes of its eight neighbours -> accepted pattern or rejection.

// Neighbour order in the case strings: TL T TR L R BL B BR.
enum Pos { TL, T, TR, L, R, BL, B, BR };
constexpr int kRowOf[8] = {0, 0, 0, 1, 1, 2, 2, 2};
constexpr int kColOf[8] = {0, 1, 2, 0, 2, 0, 1, 2};

struct ClassCase {
    const char* name;
    const char* classes;       // 8 chars, TL T TR L R BL B BR: d darker, b brighter, s similar
    std::vector<Pos> pattern;  // the five blocks of the accepted pattern, empty if rejected
};

class NeighbourhoodClasses : public ::testing::TestWithParam<ClassCase> {};

// The neighbourhood sits with its top-left block at (5, 5) in a 14 x 14 block image; every
// neighbour gets a sum of its own so that the response tells which five were averaged.
TEST_P(NeighbourhoodClasses, AcceptsTheExpectedPatternWithItsResponse) {
    const ClassCase& k = GetParam();
    const int centre = 1000;
    int sums[8];
    for (int i = 0; i < 8; ++i) {
        switch (k.classes[i]) {
            case 'd':
                sums[i] = centre - 46 - 37 * i;
                break;
            case 'b':
                sums[i] = centre + 46 + 37 * i;
                break;
            default:
                sums[i] = centre + (i % 2 == 0 ? 40 - 3 * i : 3 * i - 40);
                break;
        }
    }
    BlockImage image(42, 42);
    image.setBlocks([&](uint32_t, uint32_t) { return centre; });
    for (int i = 0; i < 8; ++i) {
        image.setBlock(5 + kRowOf[i], 5 + kColOf[i], sums[i]);
    }
    Detector d;
    const std::vector<cv::Point2f> points = d.detect(image);

    int expected = 0;
    if (!k.pattern.empty()) {
        std::vector<int> five;
        for (Pos p : k.pattern) {
            five.push_back(sums[p]);
        }
        expected = responseOf(five, centre);
    }
    EXPECT_EQ(d.response(5, 5), expected);
    if (k.pattern.empty()) {
        for (const cv::Point2f& p : points) {
            EXPECT_FALSE(p.x == 16.0f && p.y == 16.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NeighbourhoodClasses,
    ::testing::Values(ClassCase{"all_darker", "dddddddd", {TL, T, TR, L, BL}},
                      ClassCase{"all_brighter", "bbbbbbbb", {TL, T, TR, L, BL}},
                      ClassCase{"top_row_left_column", "ddddsdss", {TL, T, TR, L, BL}},
                      ClassCase{"right_column_bottom_row", "ssdsdddd", {TR, R, BR, B, BL}},
                      ClassCase{"left_column_bottom_row", "dssdsddd", {TL, L, BL, B, BR}},
                      ClassCase{"top_row_right_column", "dddsdssd", {TL, T, TR, R, BR}},
                      ClassCase{"right_two_columns", "sbbsbsbb", {T, TR, R, BR, B}},
                      ClassCase{"left_two_columns", "ddsdsdds", {T, TL, L, BL, B}},
                      ClassCase{"bottom_two_rows", "sssbbbbb", {L, R, BL, B, BR}},
                      ClassCase{"top_two_rows", "dddddsss", {L, R, TL, T, TR}},
                      // Pair test 1 holds and T fails: rejected, although the left column and
                      // bottom row (pair test 2) are all darker.
                      ClassCase{"first_pair_decides_alone", "dsddsddd", {}},
                      ClassCase{"first_pair_other_branch_fails", "ssdsbddd", {}},
                      ClassCase{"second_pair_fails", "dsbddssd", {}},
                      ClassCase{"vertical_edge_dark_left", "dssdsdss", {}},
                      ClassCase{"horizontal_edge_bright_top", "bbbsssss", {}},
                      ClassCase{"vertical_edge_dark_right", "ssdsdssd", {}},
                      ClassCase{"mixed_darker_and_brighter", "ddddsbss", {}},
                      ClassCase{"pair_of_different_classes", "ssdsdbdd", {}},
                      ClassCase{"third_pair_missing_corner", "sddsdsdb", {}},
                      ClassCase{"single_darker", "dsssssss", {}},
                      ClassCase{"all_similar", "ssssssss", {}}),
    [](const ::testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

// Explicit sums: the band edges, the integer mean and the extremes.
struct SumCase {
    const char* name;
    int centre;
    int sums[8];  // TL T TR L R BL B BR
    int response;
};

class NeighbourhoodSums : public ::testing::TestWithParam<SumCase> {};

TEST_P(NeighbourhoodSums, GiveTheResponse) {
    const SumCase& k = GetParam();
    BlockImage image(42, 42);
    image.setBlocks([&](uint32_t, uint32_t) { return k.centre; });
    for (int i = 0; i < 8; ++i) {
        image.setBlock(5 + kRowOf[i], 5 + kColOf[i], k.sums[i]);
    }
    Detector d;
    d.detect(image);
    EXPECT_EQ(d.response(5, 5), k.response);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NeighbourhoodSums,
    ::testing::Values(
        // floor(53 / 5) = 10, so 50 and not 49.
        SumCase{"integer_mean_first", 60, {10, 10, 11, 11, 60, 11, 60, 60}, 50},
        SumCase{"darker_by_46_is_darker", 1000, {954, 954, 954, 954, 1000, 954, 1000, 1000}, 46},
        SumCase{"darker_by_45_is_similar", 1000, {954, 954, 954, 954, 1000, 955, 1000, 1000}, 0},
        SumCase{"brighter_by_46", 1000, {1046, 1046, 1046, 1046, 1000, 1046, 1000, 1000}, 46},
        SumCase{
            "brighter_by_45_is_similar", 1000, {1046, 1046, 1046, 1046, 1000, 1045, 1000, 1000}, 0},
        SumCase{"centre_45_has_no_darker", 45, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
        SumCase{"centre_46_has_darker", 46, {0, 0, 0, 0, 0, 0, 0, 0}, 46},
        SumCase{
            "centre_0_brighter_only", 0, {2295, 2295, 2295, 2295, 2295, 2295, 2295, 2295}, 2295},
        SumCase{"response_from_exact_five", 900, {100, 200, 300, 400, 500, 600, 700, 800}, 580}),
    [](const ::testing::TestParamInfo<SumCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Whole images.

TEST(DetectFeatures, SingleBrightBlockGivesTheBlockUpAndLeftOfIt) {
    BlockImage image(42, 42);
    image.setBlocks([](uint32_t, uint32_t) { return 9 * 20; });
    image.setBlock(6, 6, 9 * 200);
    Detector d;
    const std::vector<cv::Point2f> points = d.detect(image);
    EXPECT_EQ(coords(points), (Coords{{16.0f, 16.0f}}));
    EXPECT_EQ(d.response(5, 5), 9 * 200 - 9 * 20);
    EXPECT_EQ(d.blockSum(6, 6), 9 * 200);
    EXPECT_EQ(d.blockSum(0, 13), 9 * 20);
}

TEST(DetectFeatures, InnerCornersOfABrightRectangleWithTheirExactResponses) {
    // Dark background and a bright rectangle of blocks rows 4..9, columns 4..9; the sums
    // vary within each region (by less than the contrast) so that every response shows
    // which five blocks it averaged.
    auto sumAt = [](uint32_t r, uint32_t c) {
        const bool inside = r >= 4 && r <= 9 && c >= 4 && c <= 9;
        return inside ? 1500 + static_cast<int>((r * 5 + c * 11) % 30)
                      : 200 + static_cast<int>((r * 7 + c * 3) % 20);
    };
    BlockImage image(42, 42);
    image.setBlocks(sumAt);
    Detector d;
    const std::vector<cv::Point2f> points = d.detect(image);

    auto s = [&](uint32_t r, uint32_t c) { return sumAt(r, c); };
    // Top-left inner block (4, 4): top row and left column.
    EXPECT_EQ(d.response(3, 3), responseOf({s(3, 3), s(3, 4), s(3, 5), s(4, 3), s(5, 3)}, s(4, 4)));
    // Top-right inner block (4, 9): pair test 1 fails, pair test 2 gives top row and right
    // column.
    EXPECT_EQ(d.response(3, 8),
              responseOf({s(3, 8), s(3, 9), s(3, 10), s(4, 10), s(5, 10)}, s(4, 9)));
    // Bottom-left inner block (9, 4): left column and bottom row.
    EXPECT_EQ(d.response(8, 3),
              responseOf({s(8, 3), s(9, 3), s(10, 3), s(10, 4), s(10, 5)}, s(9, 4)));
    // Bottom-right inner block (9, 9): right column and bottom row.
    EXPECT_EQ(d.response(8, 8),
              responseOf({s(8, 10), s(9, 10), s(10, 10), s(10, 9), s(10, 8)}, s(9, 9)));

    int accepted = 0;
    for (uint32_t r = 0; r < 14; ++r) {
        for (uint32_t c = 0; c < 14; ++c) {
            accepted += d.response(r, c) != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(accepted, 4);
    EXPECT_EQ(coords(points),
              (Coords{{10.0f, 10.0f}, {25.0f, 10.0f}, {10.0f, 25.0f}, {25.0f, 25.0f}}));
}

struct EdgeCase {
    const char* name;
    bool vertical;
};

class StraightEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(StraightEdge, GivesNoPoint) {
    const bool vertical = GetParam().vertical;
    BlockImage image(60, 60);
    image.setBlocks([&](uint32_t r, uint32_t c) { return (vertical ? c : r) < 9 ? 300 : 1800; });
    Detector d;
    EXPECT_TRUE(d.detect(image).empty());
    for (uint32_t r = 0; r < 20; ++r) {
        for (uint32_t c = 0; c < 20; ++c) {
            ASSERT_EQ(d.response(r, c), 0) << r << "," << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StraightEdge,
                         ::testing::Values(EdgeCase{"vertical", true},
                                           EdgeCase{"horizontal", false}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(DetectFeatures, ClearsTheScratchItUsesAndNothingBeyond) {
    BlockImage image(50, 47);  // 16 x 15 blocks; two pixel columns and rows outside blocks
    image.setBlocks(
        [](uint32_t r, uint32_t c) { return static_cast<int>((r * 131 + c * 71) % 2296); });
    Detector d;
    d.detect(image);
    const uint32_t across = 16;
    const uint32_t down = 15;
    for (uint32_t r = 0; r < down; ++r) {
        for (uint32_t c = 0; c < across; ++c) {
            EXPECT_EQ(d.blockSum(r, c), (r * 131 + c * 71) % 2296);
            if (r + 2 >= down || c + 2 >= across) {
                EXPECT_EQ(d.response(r, c), 0) << r << "," << c;
            }
        }
    }
    for (size_t i = across * down; i < d.n; ++i) {
        ASSERT_EQ(P::blockSums(d.s)[i], kUntouched) << i;
        ASSERT_EQ(P::cornerResponse(d.s)[i], kUntouched) << i;
    }
}

struct Bright {
    uint32_t r;
    uint32_t c;
    int sum;
};

struct TieCase {
    const char* name;
    std::vector<Bright> bright;
    Coords expected;
};

class OneCell : public ::testing::TestWithParam<TieCase> {};

// At 320 x 240 a cell is 8 blocks wide and 6 high; both neighbourhoods below lie in the
// cell of response rows 6..11 and columns 8..15.
TEST_P(OneCell, KeepsTheFirstOfEqualMaximaInScanOrder) {
    BlockImage image(320, 240);
    image.setBlocks([](uint32_t, uint32_t) { return 180; });
    for (const Bright& b : GetParam().bright) {
        image.setBlock(b.r, b.c, b.sum);
    }
    Detector d;
    EXPECT_EQ(coords(d.detect(image)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneCell,
    ::testing::Values(
        // Responses at (6, 9) and (6, 13): the left one wins.
        TieCase{"same_row", {{7, 10, 1800}, {7, 14, 1800}}, {{28.0f, 19.0f}}},
        // Responses at (6, 12) and (9, 8): the upper one wins although it lies further right.
        TieCase{"earlier_row", {{10, 9, 1800}, {7, 13, 1800}}, {{37.0f, 19.0f}}},
        // A strictly stronger later response replaces the first.
        TieCase{"stronger_later", {{7, 10, 1800}, {7, 14, 2000}}, {{40.0f, 19.0f}}}),
    [](const ::testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

// Bright blocks at every odd row and odd column: each neighbourhood centred on one is
// accepted, every other is rejected, so every selection cell holds a response.
BlockImage brightLattice(uint32_t width, uint32_t height, uint32_t period) {
    BlockImage image(width, height);
    image.setBlocks(
        [&](uint32_t r, uint32_t c) { return (r % period == 1 && c % period == 1) ? 1800 : 180; });
    return image;
}

struct GridCase {
    const char* name;
    uint32_t width;
    uint32_t height;
    size_t points;
};

class SelectionGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(SelectionGrid, GivesOnePointPerCell) {
    const GridCase& k = GetParam();
    Detector d;
    EXPECT_EQ(d.detect(brightLattice(k.width, k.height, 2)).size(), k.points);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectionGrid,
    ::testing::Values(GridCase{"w1280_h720", 1280, 720, 182}, GridCase{"w960_h540", 960, 540, 182},
                      GridCase{"w640_h480", 640, 480, 182}, GridCase{"w320_h240", 320, 240, 144},
                      GridCase{"w160_h120", 160, 120, 192}, GridCase{"w42_h42", 42, 42, 25},
                      GridCase{"w41_h42", 41, 42, 0}, GridCase{"w42_h41", 42, 41, 0},
                      GridCase{"w41_h41", 41, 41, 0}, GridCase{"w2_h2", 2, 2, 0},
                      GridCase{"w1_h1", 1, 1, 0}, GridCase{"w1000_h41", 1000, 41, 0}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

// At 640 x 480 (213 x 160 blocks) the cells are 15 x 12 blocks, 14 across and 13 down, and
// cover response columns 0..209 and rows 0..155.
Coords latticePoints640() {
    Coords expected;
    for (uint32_t row = 0; row < 13; ++row) {
        for (uint32_t col = 0; col < 14; ++col) {
            expected.emplace_back(static_cast<float>(3 * 15 * col + 1),
                                  static_cast<float>(3 * 12 * row + 1));
        }
    }
    return expected;
}

TEST(DetectFeatures, SelectionAt640x480IsInCellOrder) {
    Detector d;
    const Coords points = coords(d.detect(brightLattice(640, 480, 3)));
    EXPECT_EQ(points.size(), 182u);
    EXPECT_EQ(points, latticePoints640());
}

TEST(DetectFeatures, ExtraPixelColumnAndRowChangeNothing) {
    const BlockImage base = brightLattice(640, 480, 3);
    BlockImage wider(641, 481, 255);
    for (uint32_t y = 0; y < 480; ++y) {
        std::copy_n(&base.pixels[y * 640], 640, &wider.pixels[y * 641]);
    }
    Detector d;
    EXPECT_EQ(coords(d.detect(wider)), latticePoints640());
}

TEST(DetectFeatures, ResponsesBeyondTheLastCellAreNeverSelected) {
    // 42 x 42: cells cover responses 0..9; a lone corner at (10, 10) or (11, 11) is ignored.
    for (uint32_t at : {10u, 11u}) {
        BlockImage image(42, 42);
        image.setBlocks([](uint32_t, uint32_t) { return 180; });
        image.setBlock(at + 1, at + 1, 1800);
        Detector d;
        EXPECT_TRUE(d.detect(image).empty()) << at;
        EXPECT_EQ(d.response(at, at), 1620) << at;
    }
    BlockImage image(42, 42);
    image.setBlocks([](uint32_t, uint32_t) { return 180; });
    image.setBlock(10, 10, 1800);
    Detector d;
    EXPECT_EQ(coords(d.detect(image)), (Coords{{28.0f, 28.0f}}));
}

TEST(DetectFeatures, UniformGreyGivesNothing) {
    BlockImage image(320, 240, 128);
    Detector d;
    EXPECT_TRUE(d.detect(image).empty());
}

TEST(DetectFeatures, MissingScratchGivesNoPoints) {
    const BlockImage image = brightLattice(42, 42, 2);
    JitterquellOpenCv s;
    P::procWidth(s) = 42;
    P::procHeight(s) = 42;
    EXPECT_TRUE(P::detectFeatures(s, image.pixels.data(), 42, 42).empty());
    P::blockSumsArray(s).reset(new uint16_t[42 * 42]);
    EXPECT_TRUE(P::detectFeatures(s, image.pixels.data(), 42, 42).empty());
    P::cornerResponseArray(s).reset(new uint16_t[42 * 42]);
    EXPECT_TRUE(P::detectFeatures(s, nullptr, 42, 42).empty());
    EXPECT_EQ(P::detectFeatures(s, image.pixels.data(), 42, 42).size(), 25u);
}

TEST(DetectFeatures, ImageLargerThanTheScratchGivesNoPoints) {
    // Scratch sized for 42 x 42 (1764 entries); a 150 x 150 image has 2500 blocks.
    const BlockImage image = brightLattice(150, 150, 2);
    Detector d;
    d.size(42, 42);
    EXPECT_TRUE(P::detectFeatures(d.s, image.pixels.data(), 150, 150).empty());
    EXPECT_EQ(P::blockSums(d.s)[0], kUntouched);
}

TEST(DetectFeatures, RepeatedCallsGiveTheSameResult) {
    const BlockImage image = brightLattice(160, 120, 2);
    Detector d;
    const Coords first = coords(d.detect(image));
    const Coords second =
        coords(P::detectFeatures(d.s, image.pixels.data(), image.width, image.height));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), 192u);
}

// ---------------------------------------------------------------------------------------
// Whole images against a plain scalar detector written from the description: block sums,
// classes with the threshold 45, the decision tree as a table, the cell scan. The detector
// under test picks a vectorised path by processor and grid size; every path must give the
// same points and the same bytes in both scratch arrays, including the untouched tail.

struct Detection {
    std::vector<uint16_t> sums;
    std::vector<uint16_t> response;
    Coords points;
};

// Neighbour positions as (row, column) offsets from the top-left block.
struct Offset {
    int dr;
    int dc;
};
constexpr Offset kTL{0, 0}, kT{0, 1}, kTR{0, 2}, kL{1, 0}, kR{1, 2}, kBL{2, 0}, kB{2, 1}, kBR{2, 2};

struct PairRule {
    Offset first;
    Offset second;
    Offset subTest;
    std::vector<Offset> ifSame;       // must match when the sub-test block has the class
    std::vector<Offset> otherwise;    // must match when it has not
    std::vector<Offset> patternSame;  // the five blocks averaged in either case
    std::vector<Offset> patternOther;
};

const std::vector<PairRule>& pairRules() {
    static const std::vector<PairRule> rules = {
        {kTR, kBL, kTL, {kT, kL}, {kBR, kR, kB}, {kTL, kT, kTR, kL, kBL}, {kTR, kR, kBR, kB, kBL}},
        {kTL, kBR, kBL, {kL, kB}, {kTR, kT, kR}, {kTL, kL, kBL, kB, kBR}, {kTL, kT, kTR, kR, kBR}},
        {kT, kB, kR, {kTR, kBR}, {kL, kTL, kBL}, {kT, kTR, kR, kBR, kB}, {kT, kTL, kL, kBL, kB}},
        {kL, kR, kB, {kBL, kBR}, {kT, kTL, kTR}, {kL, kR, kBL, kB, kBR}, {kL, kR, kTL, kT, kTR}},
    };
    return rules;
}

Detection referenceDetect(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
    Detection d;
    const size_t n = static_cast<size_t>(width) * height;
    d.sums.assign(n, kUntouched);
    d.response.assign(n, kUntouched);
    const int across = static_cast<int>(width / 3);
    const int down = static_cast<int>(height / 3);
    auto side = [](int blocks) {
        const int q = blocks / 14;
        return q % 3 == 0 ? q : q + 1;
    };
    const int cellWidth = side(across);
    const int cellHeight = side(down);
    if (cellWidth == 0 || cellHeight == 0) {
        return d;
    }
    for (int r = 0; r < down; ++r) {
        for (int c = 0; c < across; ++c) {
            int sum = 0;
            for (int y = 3 * r; y < 3 * r + 3; ++y) {
                for (int x = 3 * c; x < 3 * c + 3; ++x) {
                    sum += pixels[static_cast<size_t>(y) * width + x];
                }
            }
            d.sums[r * across + c] = static_cast<uint16_t>(sum);
            d.response[r * across + c] = 0;
        }
    }
    for (int r = 0; r + 2 < down; ++r) {
        for (int c = 0; c + 2 < across; ++c) {
            auto sumAt = [&](Offset o) { return int{d.sums[(r + o.dr) * across + c + o.dc]}; };
            const int centre = sumAt({1, 1});
            auto classAt = [&](Offset o) {
                const int v = sumAt(o);
                return v + 45 < centre ? 1 : (v > centre + 45 ? 2 : 0);
            };
            for (const PairRule& rule : pairRules()) {
                const int k = classAt(rule.first);
                if (k == 0 || classAt(rule.second) != k) {
                    continue;
                }
                const bool subSame = classAt(rule.subTest) == k;
                bool accepted = true;
                for (Offset o : subSame ? rule.ifSame : rule.otherwise) {
                    accepted = accepted && classAt(o) == k;
                }
                if (accepted) {
                    int five = 0;
                    for (Offset o : subSame ? rule.patternSame : rule.patternOther) {
                        five += sumAt(o);
                    }
                    d.response[r * across + c] = static_cast<uint16_t>(std::abs(five / 5 - centre));
                }
                break;
            }
        }
    }
    for (int rowStart = 0; rowStart < down - cellHeight - 2; rowStart += cellHeight) {
        for (int colStart = 0; colStart < across - cellWidth - 2; colStart += cellWidth) {
            int best = 0;
            int bestRow = 0;
            int bestCol = 0;
            for (int r = rowStart; r < rowStart + cellHeight; ++r) {
                for (int c = colStart; c < colStart + cellWidth; ++c) {
                    if (d.response[r * across + c] > best) {
                        best = d.response[r * across + c];
                        bestRow = r;
                        bestCol = c;
                    }
                }
            }
            if (best > 0) {
                d.points.emplace_back(static_cast<float>(3 * bestCol + 1),
                                      static_cast<float>(3 * bestRow + 1));
            }
        }
    }
    return d;
}

enum class Content { NOISE, BLURRED_NOISE, HARD_BLOCKS, BLACK, WHITE, GREY, BLACK_AND_WHITE };

struct ContentCase {
    const char* name;
    Content content;
};

struct SizeCase {
    const char* name;
    uint32_t width;
    uint32_t height;
};

std::vector<uint8_t> makeContent(Content content, uint32_t width, uint32_t height) {
    cv::Mat image(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
    cv::RNG rng(12345);
    switch (content) {
        case Content::NOISE:
            rng.fill(image, cv::RNG::UNIFORM, 0, 256);
            break;
        case Content::BLURRED_NOISE:
            rng.fill(image, cv::RNG::UNIFORM, 0, 256);
            cv::GaussianBlur(image, image, cv::Size(7, 7), 2.0);
            break;
        case Content::HARD_BLOCKS: {
            // Tiles of 5 x 7 pixels, not aligned with the blocks, in four levels: many
            // accepted corners and many equal responses, so ties are decided often.
            const uint8_t levels[4] = {0, 60, 200, 255};
            std::vector<uint8_t> tiles((width / 5 + 1) * (height / 7 + 1));
            for (uint8_t& t : tiles) {
                t = levels[rng.uniform(0, 4)];
            }
            for (uint32_t y = 0; y < height; ++y) {
                for (uint32_t x = 0; x < width; ++x) {
                    image.at<uint8_t>(static_cast<int>(y), static_cast<int>(x)) =
                        tiles[(y / 7) * (width / 5 + 1) + x / 5];
                }
            }
            break;
        }
        case Content::BLACK:
            image.setTo(0);
            break;
        case Content::WHITE:
            image.setTo(255);
            break;
        case Content::GREY:
            image.setTo(128);
            break;
        case Content::BLACK_AND_WHITE:
            rng.fill(image, cv::RNG::UNIFORM, 0, 2);
            image *= 255;
            break;
    }
    // Exactly width x height bytes, so that a read past the image is seen by the sanitizer.
    return std::vector<uint8_t>(image.data, image.data + image.total());
}

class MatchesScalarReference : public ::testing::TestWithParam<std::tuple<SizeCase, ContentCase>> {
};

TEST_P(MatchesScalarReference, PointsAndScratchByteForByte) {
    const SizeCase& size = std::get<0>(GetParam());
    const std::vector<uint8_t> pixels =
        makeContent(std::get<1>(GetParam()).content, size.width, size.height);
    const Detection expected = referenceDetect(pixels, size.width, size.height);

    // Every path the processor has, each twice on the same scratch: the second call must not
    // depend on what the first left.
    for (SimdLevel level : kSimdLevels) {
        if (!simdSupported(level)) {
            continue;
        }
        SCOPED_TRACE(simdName(level));
        const ScopedSimdLevel forced(level);
        Detector d;
        d.size(size.width, size.height);
        for (int call = 0; call < 2; ++call) {
            const Coords points =
                coords(P::detectFeatures(d.s, pixels.data(), size.width, size.height));
            EXPECT_EQ(points, expected.points) << "call " << call;
            ASSERT_TRUE(std::equal(expected.sums.begin(), expected.sums.end(), P::blockSums(d.s)))
                << "call " << call;
            for (size_t i = 0; i < d.n; ++i) {
                ASSERT_EQ(P::cornerResponse(d.s)[i], expected.response[i])
                    << "call " << call << " entry " << i << " (row " << i / d.across << ", column "
                    << i % d.across << ")";
            }
        }
    }
}

// Blocks across around 16 and 48 (sixteen neighbourhoods need eighteen sums), pixel sizes
// around multiples of 3, the widest and tallest grids of the single-pass path and just
// beyond them.
INSTANTIATE_TEST_SUITE_P(
    Table, MatchesScalarReference,
    ::testing::Combine(
        ::testing::Values(SizeCase{"w42_h42", 42, 42}, SizeCase{"w43_h44", 43, 44},
                          SizeCase{"w50_h47", 50, 47}, SizeCase{"w51_h45", 51, 45},
                          SizeCase{"w53_h46", 53, 46}, SizeCase{"w54_h45", 54, 45},
                          SizeCase{"w56_h43", 56, 43}, SizeCase{"w57_h44", 57, 44},
                          SizeCase{"w93_h50", 93, 50}, SizeCase{"w96_h51", 96, 51},
                          SizeCase{"w98_h52", 98, 52}, SizeCase{"w99_h53", 99, 53},
                          SizeCase{"w141_h61", 141, 61}, SizeCase{"w144_h60", 144, 60},
                          SizeCase{"w146_h62", 146, 62}, SizeCase{"w149_h143", 149, 143},
                          SizeCase{"w160_h120", 160, 120}, SizeCase{"w323_h241", 323, 241},
                          SizeCase{"w640_h360", 640, 360}, SizeCase{"w641_h362", 641, 362},
                          SizeCase{"w1920_h1080", 1920, 1080}, SizeCase{"w60_h1001", 60, 1001},
                          SizeCase{"w6144_h45", 6144, 45}, SizeCase{"w6146_h46", 6146, 46},
                          SizeCase{"w6147_h44", 6147, 44}, SizeCase{"w54_h98301", 54, 98301},
                          SizeCase{"w54_h98304", 54, 98304}),
        ::testing::Values(ContentCase{"noise", Content::NOISE},
                          ContentCase{"blurred_noise", Content::BLURRED_NOISE},
                          ContentCase{"hard_blocks", Content::HARD_BLOCKS},
                          ContentCase{"black", Content::BLACK},
                          ContentCase{"white", Content::WHITE}, ContentCase{"grey", Content::GREY},
                          ContentCase{"black_and_white", Content::BLACK_AND_WHITE})),
    [](const ::testing::TestParamInfo<std::tuple<SizeCase, ContentCase>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
