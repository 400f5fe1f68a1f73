// The AVX2 kernel of the tracker's pyramid: mirrored level borders written as strips and the
// Scharr derivatives computed with 256-bit integer operations straight into their bordered
// buffers (see TrackingPyramid.cpp for the arithmetic).
#include "FeatureTracking.h"
#include "SimdDispatch.h"
#include "TrackingPyramid.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <opencv2/imgproc.hpp>

namespace qv {
namespace quell {

#if JQ_HAVE_AVX2

namespace {

// Border around every entry, pixels: the tracker's window side.
constexpr int kBorder = kTrackWindow;

// Widest level whose two vertical-pass rows fit on the stack; wider ones use the heap.
constexpr int kStackWidth = 4096;

// Makes entry the whole bordered buffer for a level of size and type. The buffer it already
// views is widened back to its border and kept when it fits, as cv::buildOpticalFlowPyramid
// keeps it; otherwise a new one is allocated.
cv::Mat& borderedBuffer(cv::Mat& entry, cv::Size size, int type) {
    if (!entry.empty()) {
        entry.adjustROI(kBorder, kBorder, kBorder, kBorder);
    }
    if (entry.type() != type || entry.cols != size.width + 2 * kBorder ||
        entry.rows != size.height + 2 * kBorder) {
        entry.create(size.height + 2 * kBorder, size.width + 2 * kBorder, type);
    }
    return entry;
}

// Vertical pass of one row, elements [from, width).
void verticalPass(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, int from, int width,
                  int16_t* t0, int16_t* t1) {
    for (int x = from; x < width; ++x) {
        t0[x] = static_cast<int16_t>((s0[x] + s2[x]) * 3 + s1[x] * 10);
        t1[x] = static_cast<int16_t>(s2[x] - s0[x]);
    }
}

// Horizontal pass of one row, pixels [from, width), interleaved into (dx, dy) pairs.
void horizontalPass(const int16_t* t0, const int16_t* t1, int from, int width, int16_t* out) {
    for (int x = from; x < width; ++x) {
        out[2 * x] = static_cast<int16_t>(t0[x + 1] - t0[x - 1]);
        out[2 * x + 1] = static_cast<int16_t>((t1[x - 1] + t1[x + 1]) * 3 + t1[x] * 10);
    }
}

// One row of derivatives. t0 and t1 hold width + 2 elements from index -1. Rows of 16 pixels
// or more are done in blocks of 16, the last block overlapping the one before it.
JQ_AVX2 void derivativeRow(const uint8_t* s0, const uint8_t* s1, const uint8_t* s2, int width,
                           int16_t* t0, int16_t* t1, int16_t* out) {
    const __m256i three = _mm256_set1_epi16(3);
    const __m256i ten = _mm256_set1_epi16(10);
    if (width < 16) {
        verticalPass(s0, s1, s2, 0, width, t0, t1);
    } else {
        for (int x = 0;; x += 16) {
            if (x > width - 16) {
                x = width - 16;
            }
            const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(s0 + x)));
            const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(s1 + x)));
            const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(s2 + x)));
            const __m256i v0 = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(a, c), three),
                                                _mm256_mullo_epi16(b, ten));
            _mm256_storeu_si256((__m256i*)(t0 + x), v0);
            _mm256_storeu_si256((__m256i*)(t1 + x), _mm256_sub_epi16(c, a));
            if (x == width - 16) {
                break;
            }
        }
    }

    // Reflected (101) columns; a one-pixel row reflects onto itself.
    const int left = width > 1 ? 1 : 0;
    const int right = width > 1 ? width - 2 : 0;
    t0[-1] = t0[left];
    t1[-1] = t1[left];
    t0[width] = t0[right];
    t1[width] = t1[right];

    if (width < 16) {
        horizontalPass(t0, t1, 0, width, out);
        return;
    }
    for (int x = 0;; x += 16) {
        if (x > width - 16) {
            x = width - 16;
        }
        const __m256i l0 = _mm256_loadu_si256((const __m256i*)(t0 + x - 1));
        const __m256i r0 = _mm256_loadu_si256((const __m256i*)(t0 + x + 1));
        const __m256i l1 = _mm256_loadu_si256((const __m256i*)(t1 + x - 1));
        const __m256i c1 = _mm256_loadu_si256((const __m256i*)(t1 + x));
        const __m256i r1 = _mm256_loadu_si256((const __m256i*)(t1 + x + 1));
        const __m256i dx = _mm256_sub_epi16(r0, l0);
        const __m256i dy = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(l1, r1), three),
                                            _mm256_mullo_epi16(c1, ten));
        // The unpacks pair pixels 0-3 and 8-11 (low) and 4-7 and 12-15 (high) in lane order.
        const __m256i low = _mm256_unpacklo_epi16(dx, dy);
        const __m256i high = _mm256_unpackhi_epi16(dx, dy);
        _mm256_storeu_si256((__m256i*)(out + 2 * x), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256((__m256i*)(out + 2 * x + 16),
                            _mm256_permute2x128_si256(low, high, 0x31));
        if (x == width - 16) {
            break;
        }
    }
}

constexpr size_t kPairBytes = 2 * sizeof(int16_t);
constexpr size_t kSideBytes = kBorder * kPairBytes;
static_assert(kSideBytes >= 32 && kSideBytes <= 96, "a border side is written with three stores");

// Zeros one side of a derivative row's border. Three overlapping stores: a call to memset for
// so few bytes costs more than the row's derivatives.
JQ_AVX2 inline void zeroSide(uint8_t* side) {
    const __m256i zero = _mm256_setzero_si256();
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side), zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side + kSideBytes / 2 - 16), zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(side + kSideBytes - 32), zero);
}

// Fills the whole bordered CV_16SC2 buffer deriv with the derivatives of level inside its
// border and zeros in the border strips.
JQ_AVX2 void writeDerivatives(const cv::Mat& level, cv::Mat& deriv) {
    const int rows = level.rows;
    const int cols = level.cols;
    const size_t rowBytes = static_cast<size_t>(deriv.cols) * kPairBytes;
    for (int r = 0; r < kBorder; ++r) {
        std::memset(deriv.ptr(r), 0, rowBytes);
        std::memset(deriv.ptr(kBorder + rows + r), 0, rowBytes);
    }

    // The two vertical-pass rows, each starting 32-byte aligned with room for the reflected
    // element before it: stores that straddle cache lines would cost more than the pass.
    const size_t rowStride = cv::alignSize(static_cast<size_t>(cols) + 1, 16) + 16;
    cv::AutoBuffer<int16_t, 2 * (kStackWidth + 48)> rowsBuffer(2 * rowStride + 32);
    int16_t* t0 = cv::alignPtr(rowsBuffer.data() + 16, 32);
    int16_t* t1 = t0 + rowStride;

    for (int y = 0; y < rows; ++y) {
        // Reflected (101) rows; a one-row image reflects onto itself.
        const int above = y > 0 ? y - 1 : (rows > 1 ? 1 : 0);
        const int below = y < rows - 1 ? y + 1 : (rows > 1 ? rows - 2 : 0);
        uint8_t* line = deriv.ptr(kBorder + y);
        zeroSide(line);
        zeroSide(line + kSideBytes + static_cast<size_t>(cols) * kPairBytes);
        derivativeRow(level.ptr(above), level.ptr(y), level.ptr(below), cols, t0, t1,
                      reinterpret_cast<int16_t*>(line + kSideBytes));
    }
}

// Writes the reflected (101) left and right borders of one level row. The row needs at least
// kBorder + 1 pixels: each side is then a plain mirror of the pixels next to the edge.
JQ_AVX2 inline void reflectSides(uint8_t* row, int cols) {
    static_assert(kBorder > 16 && kBorder <= 32, "a border side is written with two stores");
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // Left: border pixel j (0 at the far left) is row pixel kBorder - j.
    const __m128i farLeft =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * kBorder - 15));
    const __m128i nearLeft = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + kBorder + 1));
    // Right: border pixel j (0 next to the edge) is row pixel cols - 2 - j.
    uint8_t* right = row + kBorder + cols;
    const __m128i nearRight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right - 17));
    const __m128i farRight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right - kBorder - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_shuffle_epi8(farLeft, reverse));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + kBorder - 16),
                     _mm_shuffle_epi8(nearLeft, reverse));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(right), _mm_shuffle_epi8(nearRight, reverse));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(right + kBorder - 16),
                     _mm_shuffle_epi8(farRight, reverse));
}

// Fills the whole bordered CV_8UC1 buffer of a level: copies source into it when given (else
// the level is already inside), then writes the reflected (101) border strips, as
// cv::copyMakeBorder does. Levels narrower or lower than the border plus one go to it.
JQ_AVX2 void fillLevel(const cv::Mat* source, cv::Mat& whole) {
    const int rows = whole.rows - 2 * kBorder;
    const int cols = whole.cols - 2 * kBorder;
    if (rows <= kBorder || cols <= kBorder) {
        if (source) {
            cv::copyMakeBorder(*source, whole, kBorder, kBorder, kBorder, kBorder,
                               cv::BORDER_REFLECT_101);
        } else {
            cv::Mat inner = whole(cv::Rect(kBorder, kBorder, cols, rows));
            cv::copyMakeBorder(inner, whole, kBorder, kBorder, kBorder, kBorder,
                               cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
        }
        return;
    }
    for (int y = 0; y < rows; ++y) {
        uint8_t* row = whole.ptr(kBorder + y);
        if (source) {
            std::memcpy(row + kBorder, source->ptr(y), static_cast<size_t>(cols));
        }
        reflectSides(row, cols);
    }
    // Border row i above the level is level row kBorder - i, below it row rows - 2 - i.
    for (int i = 0; i < kBorder; ++i) {
        std::memcpy(whole.ptr(i), whole.ptr(2 * kBorder - i), whole.cols);
        std::memcpy(whole.ptr(kBorder + rows + i), whole.ptr(kBorder + rows - 2 - i), whole.cols);
    }
}

// The next level down, as cv::pyrDown makes it with its default (101) border: every pixel
// is the 5 x 5 sum of the source around (2x, 2y) with weights (1 4 6 4 1) across times
// (1 4 6 4 1) down, plus 128, over 256, rows and columns reflected at the edges. The row
// sums are at most 16 x 255 and the whole sum plus 128 is below 2^16, so 16-bit lanes hold
// every value exactly and the order of the additions does not matter.
constexpr int kDownTaps = 5;

// Index i of a line of n pixels reflected (101) into the line, as cv::borderInterpolate
// reflects it.
inline int reflect101(int i, int n) {
    if (n == 1) {
        return 0;
    }
    while (static_cast<unsigned>(i) >= static_cast<unsigned>(n)) {
        i = i < 0 ? -i : 2 * n - 2 - i;
    }
    return i;
}

// Horizontal sums x .. x + 15 of a row, from its bytes 2x - 2 .. 2x + 33.
JQ_AVX2 inline void downSixteen(const uint8_t* s, int x, uint16_t* row) {
    const __m256i low = _mm256_set1_epi16(0x00ff);
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x - 2));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * x + 2));
    // Even bytes of a, b, c are columns 2x - 2, 2x, 2x + 2; odd bytes of a and b 2x - 1, 2x + 1.
    const __m256i centre = _mm256_and_si256(b, low);
    const __m256i outer = _mm256_add_epi16(_mm256_and_si256(a, low), _mm256_and_si256(c, low));
    const __m256i inner = _mm256_add_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
    const __m256i sum = _mm256_add_epi16(
        _mm256_add_epi16(outer, _mm256_slli_epi16(inner, 2)),
        _mm256_add_epi16(_mm256_slli_epi16(centre, 2), _mm256_slli_epi16(centre, 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), sum);
}

// Horizontal sums of one source row of width sw into row[0 .. dw).
JQ_AVX2 void downRow(const uint8_t* s, int sw, int dw, uint16_t* row) {
    auto sumAt = [&](int x) {
        const int c = 2 * x;
        const auto at = [&](int i) { return s[reflect101(i, sw)]; };
        row[x] =
            static_cast<uint16_t>(at(c - 2) + 4 * (at(c - 1) + at(c + 1)) + 6 * at(c) + at(c + 2));
    };
    if (dw <= 0) {
        return;
    }
    sumAt(0);
    int x = 1;
    // Blocks of sixteen from x = 1 up to the last block whose bytes lie inside the row, that
    // one overlapping the block before it; the columns left over at the right edge, which
    // reflect, one by one.
    const int lastBlock = std::min((sw - 34) / 2, dw - 16);
    if (lastBlock >= x) {
        for (;; x += 16) {
            if (x > lastBlock) {
                x = lastBlock;
            }
            downSixteen(s, x, row);
            if (x == lastBlock) {
                break;
            }
        }
        x = lastBlock + 16;
    }
    for (; x < dw; ++x) {
        sumAt(x);
    }
}

// Vertical sums of five rows of horizontal sums into one destination row of dw pixels.
JQ_AVX2 void downColumns(const uint16_t* const rows[kDownTaps], int dw, uint8_t* out) {
    auto pixelAt = [&](int x) {
        const int sum = rows[0][x] + 4 * (rows[1][x] + rows[3][x]) + 6 * rows[2][x] + rows[4][x];
        out[x] = static_cast<uint8_t>((sum + 128) >> 8);
    };
    if (dw < 16) {
        for (int x = 0; x < dw; ++x) {
            pixelAt(x);
        }
        return;
    }
    const __m256i round = _mm256_set1_epi16(128);
    for (int x = 0;; x += 16) {
        if (x > dw - 16) {
            x = dw - 16;  // the last block overlaps the one before it
        }
        __m256i r[kDownTaps];
        for (int k = 0; k < kDownTaps; ++k) {
            r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + x));
        }
        const __m256i r2 = r[2];
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_add_epi16(r[0], r[4]),
                             _mm256_slli_epi16(_mm256_add_epi16(r[1], r[3]), 2)),
            _mm256_add_epi16(_mm256_add_epi16(_mm256_slli_epi16(r2, 2), _mm256_slli_epi16(r2, 1)),
                             round));
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_srli_epi16(sum, 8), _mm256_setzero_si256());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, 0x08)));
        if (x == dw - 16) {
            break;
        }
    }
}

// dst (already of the size ((src.cols + 1) / 2, (src.rows + 1) / 2)) from src. Each source
// row's horizontal sums are made once, into one of five rows kept by source row number.
JQ_AVX2 void pyramidDown(const cv::Mat& src, cv::Mat& dst) {
    const int sw = src.cols;
    const int sh = src.rows;
    const int dw = dst.cols;
    const size_t rowStride = cv::alignSize(static_cast<size_t>(dw), 16);
    cv::AutoBuffer<uint16_t, kDownTaps * kStackWidth / 2 + 64> buffer(kDownTaps * rowStride);
    int held[kDownTaps];
    for (int& h : held) {
        h = INT_MIN;
    }
    for (int y = 0; y < dst.rows; ++y) {
        const uint16_t* rows[kDownTaps];
        for (int k = 0; k < kDownTaps; ++k) {
            const int sy = 2 * y + k - 2;  // before reflection, so that each slot is one row
            const int slot = ((sy % kDownTaps) + kDownTaps) % kDownTaps;
            uint16_t* row = buffer.data() + static_cast<size_t>(slot) * rowStride;
            if (held[slot] != sy) {
                downRow(src.ptr(reflect101(sy, sh)), sw, dw, row);
                held[slot] = sy;
            }
            rows[k] = row;
        }
        downColumns(rows, dw, dst.ptr(y));
    }
}

// Number of levels cv::buildOpticalFlowPyramid builds: it stops after a level whose half
// would be no larger than the window in either direction.
int levelCount(cv::Size size) {
    int levels = 1;
    while (levels <= kTrackLevels) {
        size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
        if (size.width <= kTrackWindow || size.height <= kTrackWindow) {
            break;
        }
        ++levels;
    }
    return levels;
}

}  // namespace

void buildDerivativePyramidAvx2(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    const int levels = levelCount(image.size());
    pyramid.resize(2 * static_cast<size_t>(levels));
    cv::Size size = image.size();
    for (int level = 0; level < levels; ++level) {
        cv::Mat& whole = borderedBuffer(pyramid[2 * level], size, CV_8UC1);
        cv::Mat inner = whole(cv::Rect(kBorder, kBorder, size.width, size.height));
        if (level == 0) {
            fillLevel(&image, whole);
        } else {
            pyramidDown(pyramid[2 * level - 2], inner);
            fillLevel(nullptr, whole);
        }
        cv::Mat& deriv = borderedBuffer(pyramid[2 * level + 1], size, CV_16SC2);
        writeDerivatives(inner, deriv);
        whole.adjustROI(-kBorder, -kBorder, -kBorder, -kBorder);
        deriv.adjustROI(-kBorder, -kBorder, -kBorder, -kBorder);
        size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
    }
}

#else

void buildDerivativePyramidAvx2(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    (void)image;
    pyramid.clear();
}

#endif

}  // namespace quell
}  // namespace qv
