// The tracker's pyramid builder against cv::buildOpticalFlowPyramid: every entry, its size,
// type and place in its buffer, and every byte of the buffer around it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "SimdLevels.h"
#include "TestSupport.h"
#include "TrackingPyramid.h"

namespace qv {
namespace quell {
namespace {

constexpr int kBorder = 21;

// Asks for up to four levels (0 to 3), each stored as an image entry followed by its derivative
// entry. The library stops earlier once the halved size is no longer above 21 in both directions,
// so a small image gives fewer entries. The last argument lets it use a suitable view of a larger
// image as level 0 without copying.
void buildReference(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    cv::buildOpticalFlowPyramid(image, pyramid, cv::Size(21, 21), 3, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, true);
}

// The whole buffer an entry lives in.
cv::Mat wholeBuffer(const cv::Mat& entry) {
    // locateROI gives the size of the allocation and where the entry starts in it, and adjustROI
    // widens the header by the margin on each side. A 640-pixel-wide level with 21 pixels around
    // it lies in a 682-wide buffer at offset 21, so the right margin is 682 - 640 - 21 = 21.
    cv::Size wholeSize;
    cv::Point offset;
    entry.locateROI(wholeSize, offset);
    cv::Mat whole = entry;
    whole.adjustROI(offset.y, wholeSize.height - entry.rows - offset.y, offset.x,
                    wholeSize.width - entry.cols - offset.x);
    // The result is a header on the same memory, not a copy, so writing through it changes the
    // entry's buffer. scribble depends on that.
    return whole;
}

// Empty when a and b hold the same bytes, else where they first differ.
std::string firstDifference(const cv::Mat& a, const cv::Mat& b) {
    // Must come first: the loops below index both matrices with the dimensions of a alone.
    if (a.size() != b.size() || a.type() != b.type()) {
        return "size or type differs";
    }
    // Bytes of pixels in a row, without any padding between rows, whose content is undefined and
    // must not count. For a CV_16SC2 entry a pixel is 4 bytes, so a reported byte 9 belongs to
    // column 2.
    const size_t rowBytes = static_cast<size_t>(a.cols) * a.elemSize();
    for (int r = 0; r < a.rows; ++r) {
        const uint8_t* pa = a.ptr(r);
        const uint8_t* pb = b.ptr(r);
        for (size_t i = 0; i < rowBytes; ++i) {
            if (pa[i] != pb[i]) {
                return "row " + std::to_string(r) + " byte " + std::to_string(i) + ": " +
                       std::to_string(pa[i]) + " != " + std::to_string(pb[i]);
            }
        }
    }
    return "";
}

// An ASSERT here leaves this function but not the calling test, which goes on after it. The count
// is asserted before the loop because the loop indexes reference by the length of mine.
void expectSamePyramid(const std::vector<cv::Mat>& mine, const std::vector<cv::Mat>& reference) {
    ASSERT_EQ(mine.size(), reference.size());
    for (size_t i = 0; i < mine.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const cv::Mat& m = mine[i];
        const cv::Mat& r = reference[i];
        ASSERT_EQ(m.size(), r.size());
        ASSERT_EQ(m.type(), r.type());
        cv::Size mWhole, rWhole;
        cv::Point mOffset, rOffset;
        m.locateROI(mWhole, mOffset);
        r.locateROI(rWhole, rOffset);
        // Equal whole sizes and offsets mean equal margins on all four sides. Without this check a
        // border of another width would show up below merely as a size mismatch.
        EXPECT_EQ(mWhole, rWhole);
        EXPECT_EQ(mOffset, rOffset);
        EXPECT_EQ(firstDifference(m, r), "");
        // Repeats the comparison with the border included. The line before it reports positions
        // relative to the picture, this one relative to the buffer, so with a 21-pixel border row
        // 0 of the picture is row 21 here.
        EXPECT_EQ(firstDifference(wholeBuffer(m), wholeBuffer(r)), "");
    }
}

// Flat extremes should give zero derivatives, while the patterns alternating between 0 and 255
// give large ones. Each value needs a distinct name in contentName, since that name becomes part
// of a test name.
enum class Content { Noise, Blurred, Zero, Full, Checker, Checker3 };

const char* contentName(Content c) {
    switch (c) {
        case Content::Noise:
            return "noise";
        case Content::Blurred:
            return "blurred";
        case Content::Zero:
            return "zero";
        case Content::Full:
            return "full";
        case Content::Checker:
            return "checker";
        case Content::Checker3:
            return "checker3";
    }
    return "unknown";
}

cv::Mat makeImage(cv::Size size, Content content, uint64_t seed) {
    cv::Mat image(size, CV_8UC1);
    switch (content) {
        case Content::Noise: {
            // The seed fixes the picture, so a failure can be repeated. The upper bound of a
            // uniform fill is exclusive, hence 256 to include 255.
            cv::RNG rng(seed);
            rng.fill(image, cv::RNG::UNIFORM, 0, 256);
            break;
        }
        case Content::Blurred:
            // The helper takes rows before columns, the reverse of cv::Size. The assignment
            // replaces the matrix allocated above.
            image = blurredNoise(size.height, size.width, CV_8UC1, seed, 2.0);
            break;
        case Content::Zero:
            image.setTo(0);
            break;
        case Content::Full:
            image.setTo(255);
            break;
        case Content::Checker:
        case Content::Checker3: {
            // 0 and 255 alternating every pixel, or in 3-pixel squares so that the pattern is
            // not symmetric about the reflected edges.
            const int cell = content == Content::Checker ? 1 : 3;
            for (int y = 0; y < size.height; ++y) {
                for (int x = 0; x < size.width; ++x) {
                    image.at<uint8_t>(y, x) = ((x / cell + y / cell) & 1) ? 255 : 0;
                }
            }
            break;
        }
    }
    return image;
}

// The derivatives written out from their definition, with reflected (101) rows and columns.
cv::Mat scharrByDefinition(const cv::Mat& level) {
    // Works pixel by pixel with no border in memory, which makes it slow but independent of the
    // buffer layout. The level must be CV_8UC1, and the result has dx in channel 0 and dy in
    // channel 1.
    const int rows = level.rows;
    const int cols = level.cols;
    auto reflect = [](int i, int n) {
        // Mirrors without repeating the edge pixel: for n = 5, index -1 becomes 1 and index 5
        // becomes 3. A single mirror is enough because callers step at most one pixel outside.
        // With n = 1 the mirrored index would itself be outside, so it is forced to 0.
        return n == 1 ? 0 : (i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i));
    };
    // Smooths a column vertically with weights 3, 10, 3. Here y is a row inside the level and just
    // its neighbours are reflected, whereas x may be one column outside.
    auto t0 = [&](int y, int x) {
        x = reflect(x, cols);
        return (level.at<uint8_t>(reflect(y - 1, rows), x) +
                level.at<uint8_t>(reflect(y + 1, rows), x)) *
                   3 +
               level.at<uint8_t>(y, x) * 10;
    };
    auto t1 = [&](int y, int x) {
        x = reflect(x, cols);
        return level.at<uint8_t>(reflect(y + 1, rows), x) -
               level.at<uint8_t>(reflect(y - 1, rows), x);
    };
    cv::Mat deriv(rows, cols, CV_16SC2);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            // The difference of two smoothed columns. On a ramp that rises by 10 per column, t0 is
            // 160 times x, so dx is 320 away from the edges and dy is 0. The largest magnitude is
            // 255 * 16 = 4080, so the casts to int16_t lose nothing.
            const int dx = t0(y, x + 1) - t0(y, x - 1);
            const int dy = (t1(y, x - 1) + t1(y, x + 1)) * 3 + t1(y, x) * 10;
            deriv.at<cv::Vec2s>(y, x) =
                cv::Vec2s(static_cast<int16_t>(dx), static_cast<int16_t>(dy));
        }
    }
    return deriv;
}

struct PyramidCase {
    cv::Size size;
    Content content;
};

class TrackingPyramidTest : public ::testing::TestWithParam<PyramidCase> {};

// The reference is built once and each supported SIMD level is compared with it. The pyramid
// vector is new for every level, so bytes left by an earlier level cannot hide one that was not
// written.
TEST_P(TrackingPyramidTest, MatchesLibraryByteForByte) {
    const PyramidCase& c = GetParam();
    const cv::Mat image = makeImage(c.size, c.content, 12345);
    std::vector<cv::Mat> reference;
    buildReference(image, reference);
    for (SimdLevel level : kSimdLevels) {
        if (!simdSupported(level)) {
            continue;
        }
        SCOPED_TRACE(simdName(level));
        // Needs a name: an unnamed temporary would be destroyed at the end of this statement,
        // before the build below runs.
        const ScopedSimdLevel forced(level);
        std::vector<cv::Mat> mine;
        buildDerivativePyramid(image, mine);
        expectSamePyramid(mine, reference);
    }
}

// Tests the library and not the tracker's builder, so that the reference used elsewhere is itself
// tied to a written definition. Even entries are images and each is followed by its derivatives,
// hence the step of 2.
TEST_P(TrackingPyramidTest, LibraryDerivativesFollowTheirDefinition) {
    const PyramidCase& c = GetParam();
    const cv::Mat image = makeImage(c.size, c.content, 777);
    std::vector<cv::Mat> reference;
    buildReference(image, reference);
    for (size_t i = 0; i + 1 < reference.size(); i += 2) {
        SCOPED_TRACE("level " + std::to_string(i / 2));
        EXPECT_EQ(firstDifference(reference[i + 1], scharrByDefinition(reference[i])), "");
    }
}

std::vector<PyramidCase> pyramidCases() {
    // Several sizes sit around the point where a further level appears. 43 halves to 22, still
    // above 21, so 43x43 has two levels, while 22x30 halves to 11x15 and has one. 87x90 gives
    // three and 640x360 reaches the limit of four. The one- and two-pixel sizes exercise the
    // reflection.
    const cv::Size sizes[] = {{640, 360}, {1920, 1080}, {333, 181}, {101, 37}, {1, 1},   {2, 2},
                              {21, 21},   {22, 30},     {43, 43},   {44, 44},  {87, 90}, {15, 15},
                              {16, 17},   {17, 64},     {200, 1},   {1, 200},  {2, 150}, {150, 2}};
    const Content contents[] = {Content::Noise, Content::Blurred, Content::Zero,
                                Content::Full,  Content::Checker, Content::Checker3};
    std::vector<PyramidCase> cases;
    for (const cv::Size& size : sizes) {
        for (Content content : contents) {
            cases.push_back({size, content});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SizesAndContents, TrackingPyramidTest, ::testing::ValuesIn(pyramidCases()),
                         [](const ::testing::TestParamInfo<PyramidCase>& info) {
                             // Gives names such as 640x360_noise. GoogleTest requires them to be
                             // unique and made of letters, digits and underscores.
                             return std::to_string(info.param.size.width) + "x" +
                                    std::to_string(info.param.size.height) + "_" +
                                    contentName(info.param.content);
                         });

// Every byte of every buffer the pyramid holds, borders included, set to a sentinel.
void scribble(std::vector<cv::Mat>& pyramid) {
    for (const cv::Mat& entry : pyramid) {
        // Scalar::all sets every channel, so both derivative components are overwritten. A plain
        // number would set the first channel alone.
        wholeBuffer(entry).setTo(cv::Scalar::all(0xA5));
    }
}

std::vector<const uint8_t*> bufferStarts(const std::vector<cv::Mat>& pyramid) {
    std::vector<const uint8_t*> starts;
    for (const cv::Mat& entry : pyramid) {
        // datastart is the beginning of the allocation, while data points past the border at the
        // first pixel of the entry.
        starts.push_back(entry.datastart);
    }
    return starts;
}

// A second call of the same size reuses every buffer, whoever built the pyramid first, and
// rewrites every byte: a sentinel everywhere shows any byte, inside or in a border, that is
// not written again.
struct ReuseCase {
    const char* name;
    bool builtByLibrary;  // the first pyramid comes from cv::buildOpticalFlowPyramid
    cv::Size size;
    Content first;
    Content second;
};

class TrackingPyramidSecondCall : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(TrackingPyramidSecondCall, SameSizeReusesEveryBufferAndRewritesIt) {
    const ReuseCase& c = GetParam();
    std::vector<cv::Mat> pyramid, reference;
    const cv::Mat first = makeImage(c.size, c.first, 1);
    if (c.builtByLibrary) {
        buildReference(first, pyramid);
    } else {
        buildDerivativePyramid(first, pyramid);
    }
    const std::vector<const uint8_t*> starts = bufferStarts(pyramid);
    // Comes after the addresses are taken and before the second build. The scribbled bytes belong
    // to the pyramid, because a whole image with no margin around it is copied into level 0.
    scribble(pyramid);

    const cv::Mat second = makeImage(c.size, c.second, 2);
    buildDerivativePyramid(second, pyramid);
    EXPECT_EQ(bufferStarts(pyramid), starts);
    buildReference(second, reference);
    expectSamePyramid(pyramid, reference);
}

// Both sizes reach four levels. 333x181 goes through 167x91 and 84x46 to 42x23, so rounding up odd
// dimensions is covered along with taking over a pyramid that the library allocated.
INSTANTIATE_TEST_SUITE_P(
    Table, TrackingPyramidSecondCall,
    ::testing::Values(ReuseCase{"own", false, {640, 360}, Content::Noise, Content::Blurred},
                      ReuseCase{"library", true, {333, 181}, Content::Noise, Content::Checker3}),
    [](const ::testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.name); });

// One vector is carried through sizes that need 8, 8, 4, 8, 2 and 8 entries, so it has to shrink
// and grow again. Leftover entries or buffers of a previous size would fail the comparison.
TEST(TrackingPyramidReuse, OtherSizesAfterwardsMatch) {
    std::vector<cv::Mat> mine;
    const cv::Size sizes[] = {{640, 360}, {333, 181}, {43, 43}, {1920, 1080}, {1, 1}, {640, 360}};
    uint64_t seed = 10;
    for (const cv::Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const cv::Mat image = makeImage(size, Content::Noise, ++seed);
        // Does nothing on the first pass, when the pyramid is still empty.
        scribble(mine);
        buildDerivativePyramid(image, mine);
        std::vector<cv::Mat> reference;
        buildReference(image, reference);
        expectSamePyramid(mine, reference);
    }
}

struct FallbackCase {
    const char* name;
    // A function pointer, so the image is made when the test runs and not while the tests are
    // being registered.
    cv::Mat (*make)();
};

// A view 25 pixels inside a larger image: the library uses it as the first level in place.
cv::Mat viewWithMargin() {
    static const cv::Mat big = makeImage(cv::Size(200, 150), Content::Noise, 21);
    // The margins are 25 on the left and top, 55 on the right and 35 at the bottom. All are at
    // least 21, the border the window needs.
    return big(cv::Rect(25, 25, 120, 90));
}

// A view too close to the edge of its image to serve as the first level.
cv::Mat viewAtEdge() {
    static const cv::Mat big = makeImage(cv::Size(200, 150), Content::Noise, 22);
    // Just 3 pixels on the left and none above, less than the 21 needed, so level 0 has to be a
    // copy with its own border.
    return big(cv::Rect(3, 0, 150, 120));
}

cv::Mat threeChannels() {
    cv::Mat image(90, 110, CV_8UC3);
    cv::RNG rng(23);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

// Rows 128 bytes apart in memory the test owns: not continuous, yet not a view.
cv::Mat paddedRows() {
    // Static because the returned matrix merely points into it and must stay valid after the
    // function returns. The 28 bytes after each 100-pixel row also hold noise, so treating padding
    // as pixels changes the result.
    static std::vector<uint8_t> storage(128 * 70);
    cv::RNG rng(24);
    for (uint8_t& b : storage) {
        b = static_cast<uint8_t>(rng.uniform(0, 256));
    }
    return cv::Mat(70, 100, CV_8UC1, storage.data(), 128);
}

class TrackingPyramidFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(TrackingPyramidFallbackTest, MatchesLibrary) {
    const cv::Mat image = GetParam().make();
    std::vector<cv::Mat> mine, reference;
    buildDerivativePyramid(image, mine);
    buildReference(image, reference);
    // Two empty pyramids would pass the comparison, and reference[0] is read below.
    ASSERT_FALSE(reference.empty());
    expectSamePyramid(mine, reference);
    // A view used in place is shared, not copied, by both.
    EXPECT_EQ(mine[0].data == image.data, reference[0].data == image.data);
}

INSTANTIATE_TEST_SUITE_P(Inputs, TrackingPyramidFallbackTest,
                         ::testing::Values(FallbackCase{"viewWithMargin", viewWithMargin},
                                           FallbackCase{"viewAtEdge", viewAtEdge},
                                           FallbackCase{"threeChannels", threeChannels},
                                           FallbackCase{"paddedRows", paddedRows}),
                         [](const ::testing::TestParamInfo<FallbackCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quell
}  // namespace qv
