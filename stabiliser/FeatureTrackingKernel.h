// The kernel of the pyramidal Lucas-Kanade tracker, compiled once per instruction set.
//
// It reproduces, bit for bit, the arithmetic of the x86 build of cv::calcOpticalFlowPyrLK
// for one-channel 8-bit images: the same fixed-point bilinear weights, the same integer
// window values and the same floating-point sums, added in the same order. It is faster
// because it treats whole 21-pixel window rows with 256-bit or 512-bit integer operations
// and because most of its sums are exact: a float sum of integers whose magnitudes add up to
// at most 2^24 has no rounding at all, whatever the order, so such a sum is taken as an
// integer sum.
// Only a sum that could round is replayed term by term in the order the reference adds it.
// The tracking error, which the stabiliser does not use, is not computed; its side effect,
// dropping points whose final window left the image, is.
//
// FeatureTrackingAvx2.cpp and FeatureTrackingAvx512.cpp include this file, each after
// defining (all but the entry's name only where JQ_HAVE_AVX2; elsewhere the entry returns
// false):
//   JQ_TRACK_TARGET   the function attribute of its instruction set;
//   JQ_TRACK_ENTRY    the name of its entry point (declared in FeatureTracking.h);
// and, in an anonymous namespace of qv::quell, the functions
//   __m256i dotAdd(__m256i sum, __m256i a, __m256i b)
//   __m128i dotAdd(__m128i sum, __m128i a, __m128i b)   (256-bit builds)
//   __m512i dotAdd(__m512i sum, __m512i a, __m512i b)   (512-bit builds)
// which add to each 32-bit lane of sum the two products of the lane's 16-bit pairs of a and
// b, as _mm256_madd_epi16 and _mm_madd_epi16 form them.
//
// A build takes window rows two at a time on 256-bit registers, or, where it defines
// JQ_TRACK_WIDE_ROWS, four at a time on 512-bit registers: two per register for columns
// 0..15 and four for the tail. The 512-bit build's dotAdd is one instruction (VPDPWSSD), so
// its mismatch bounds the sums of columns 0..15 by the products of the magnitudes |d| * |g|,
// four dotAdds per row pair, instead of by the magnitudes of the products, which need each
// product apart. Each build says how the image rows of a window are read. On 256-bit
// registers:
//   RowBytes        one image row as the window reads it (bytes 0..21 from the window's
//                   left edge), and RowBytes loadRow(const uint8_t* row);
//   RowPairs        the struct {__m256i lo, hi;};
//   RowPairs rowPairs(RowBytes row)
//                   the (value, right neighbour) pairs of columns 0..15, each value a
//                   16-bit lane: columns 0..3 | 8..11 in lo and 4..7 | 12..15 in hi;
//   void tailRowPairs(RowBytes first, RowBytes second, __m256i& lo, __m256i& hi)
//                   the pairs of columns 14..17 in lo and 18..21 in hi, first row in the
//                   low halves and second row in the high halves; the neighbour of column
//                   21 is 0.
// On 512-bit registers, with the masks kAllDwords and kAllQwords that keep every 32-bit or
// 64-bit lane (for the zero-masked forms of the 512-bit shifts, broadcasts and extracts):
//   RowTable        two image rows as the window reads them, and
//                   RowTable loadRowTable(const uint8_t* upper, const uint8_t* lower);
//   void rowPairs(RowTable table, __m512i& lo, __m512i& hi)
//                   rowPairs of the upper row in the low halves, of the lower row in the
//                   high halves;
//   void tailRowPairs(RowTable first, RowTable second, __m512i& lo, __m512i& hi)
//                   the tail pairs of four rows, one per 128-bit quarter: those of first,
//                   then those of second.
// And how a row of derivatives, one (x, y) pair of 16-bit values per column and 32-bit lane,
// is laid out for the patch:
//   void derivativePairs(__m256i first, __m256i second, __m256i& dx, __m256i& dy)
//                   from columns 0..7 (first) and 8..15 (second), the x and the y values
//                   as the column pairs (c, c+4): columns 0..3 | 8..11 in the low 16 bits
//                   of the lanes, with columns 4..7 | 12..15 in the high 16 bits (on
//                   512-bit registers, from one __m512i of columns 0..15);
//   void tailDerivativePairs(__m256i last, __m128i& tx, __m128i& ty)
//                   from columns 13..20, the x and the y values as the tail pairs
//                   (14, 18), (15, 19), (16, 20), (17, 21), with columns 14, 15 and 21
//                   set to 0.
// A window row interpolates two image rows, and each image row is the lower row of one
// window row and the upper row of the next. Whatever instructions a build uses for these, it
// forms the same integers, and integer sums are the same whichever way they are formed, so
// both builds give the same bits.
//
// The file is compiled with -ffp-contract=off: the AVX-512 target allows fused multiply-adds,
// which would round the tracker's float steps differently from the reference.
#include "FeatureTracking.h"
#include "SimdDispatch.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include <opencv2/core/utility.hpp>

#if !defined(JQ_TRACK_ENTRY)
#error "define JQ_TRACK_ENTRY before including this file"
#endif

namespace qv {
namespace quell {

#if JQ_HAVE_AVX2

#if !defined(JQ_TRACK_TARGET)
#error "define JQ_TRACK_TARGET before including this file"
#endif

namespace {

// OpenCV's thread pool hands the work over in code that ThreadSanitizer does not see, so in
// a build under it every hand-off would read as a race: there the calling thread tracks every
// point itself.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSplitOverThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kSplitOverThreads = false;
#else
constexpr bool kSplitOverThreads = true;
#endif
#else
constexpr bool kSplitOverThreads = true;
#endif

constexpr int kMaxIterations = kTrackMaxIterations;
constexpr double kEpsilon = kTrackEpsilon;
constexpr double kMinEigenvalue = kTrackMinEigenvalue;

constexpr int kWin = kTrackWindow;
constexpr int kWBits = 14;  // fixed-point bits of the bilinear weights
constexpr float kFltScale = 1.f / (1 << 20);
// A float sum of integer terms is exact, in any order, when the terms' magnitudes add up
// to at most 2^24: every partial sum is then an integer a float holds exactly.
constexpr int kExactSum = 1 << 24;

// One point's window of the previous image, in the layouts the iteration pass reads.
//
// The reference pairs the columns of a group of eight as (c, c+4): it adds, as one term,
// d_c*Ix_c + d_{c+4}*Ix_{c+4} for a value difference d. Columns 0..15 are therefore kept as
// int16 pairs (c, c+4) of groups 0..7 and 8..15 in the two halves of a 256-bit row. The
// columns 16..20, which the reference adds one product at a time, are kept as the pairs
// (14, 18), (15, 19), (16, 20), (17, 21) of a 128-bit row with the derivatives of columns
// 14, 15 and 21 set to 0, so that each term is one product or the sum of two exact ones.
//
// Each layout has kPatchRows rows: the window's, and after them rows with zero derivatives,
// so that rows can be taken two (or, where JQ_TRACK_WIDE_ROWS is defined, four) at a time.
constexpr int kPatchRows = kWin + 3;

struct alignas(64) Patch {
    alignas(64) int16_t values[kPatchRows][16];  // image values x 32, columns 0..15 as pairs
    alignas(64) int16_t dx[kPatchRows][16];      // derivatives, same layout
    alignas(64) int16_t dy[kPatchRows][16];
#if defined(JQ_TRACK_WIDE_ROWS)
    alignas(64) int16_t dxAbs[kPatchRows][16];  // |derivatives|, for the 512-bit bounds
    alignas(64) int16_t dyAbs[kPatchRows][16];
#endif
    // Columns 14..21 as pairs.
    alignas(64) int16_t tailValues[kPatchRows][8];
    alignas(64) int16_t tailDx[kPatchRows][8];
    alignas(64) int16_t tailDy[kPatchRows][8];
    alignas(64) int16_t tailDxAbs[kPatchRows][8];  // |derivatives|, for the magnitude sums
    alignas(64) int16_t tailDyAbs[kPatchRows][8];
    // Value differences of the last iteration, kept for a replay.
    alignas(64) int16_t diffs[kPatchRows][16];
    alignas(64) int16_t tailDiffs[kPatchRows][8];
};

struct Weights {
    int w00, w01, w10, w11;
};

inline Weights bilinearWeights(float a, float b) {
    Weights w;
    w.w00 = cvRound((1.f - a) * (1.f - b) * static_cast<float>(1 << kWBits));
    w.w01 = cvRound(a * (1.f - b) * static_cast<float>(1 << kWBits));
    w.w10 = cvRound((1.f - a) * b * static_cast<float>(1 << kWBits));
    w.w11 = (1 << kWBits) - w.w00 - w.w01 - w.w10;
    return w;
}

inline int32_t weightPair(int first, int second) {
    return static_cast<int32_t>((static_cast<uint32_t>(second) << 16) |
                                (static_cast<uint32_t>(first) & 0xffffu));
}

#if defined(JQ_TRACK_WIDE_ROWS)
// Interpolated values x 32 (below 2^13, so never negative) from the (value, neighbour) pairs
// of an upper and a lower image row: those of lo in the low 16 bits of each 32-bit lane, those
// of hi in the high 16 bits.
JQ_TRACK_TARGET inline __m512i interpolateValues(__m512i upperLo, __m512i upperHi, __m512i lowerLo,
                                                 __m512i lowerHi, __m512i w0, __m512i w1) {
    const __m512i round = _mm512_set1_epi32(1 << (kWBits - 5 - 1));
    const __m512i lo = _mm512_maskz_srai_epi32(
        kAllDwords, dotAdd(dotAdd(round, upperLo, w0), lowerLo, w1), kWBits - 5);
    const __m512i hi = _mm512_maskz_srai_epi32(
        kAllDwords, dotAdd(dotAdd(round, upperHi, w0), lowerHi, w1), kWBits - 5);
    return _mm512_or_si512(lo, _mm512_maskz_slli_epi32(kAllDwords, hi, 16));
}

// Window rows y and y + 1 of columns 0..15 as the pairs (c, c+4), in the low and the high
// half, from the tables of image rows (y, y + 1) and (y + 1, y + 2).
JQ_TRACK_TARGET inline __m512i interpolatePairs(RowTable upper, RowTable lower, __m512i w0,
                                                __m512i w1) {
    __m512i upperLo, upperHi, lowerLo, lowerHi;
    rowPairs(upper, upperLo, upperHi);
    rowPairs(lower, lowerLo, lowerHi);
    return interpolateValues(upperLo, upperHi, lowerLo, lowerHi, w0, w1);
}

// Columns 14..21 of window rows y..y + 3 as the tail pairs, one row per 128-bit quarter,
// from the tables of image rows (y, y + 1), (y + 1, y + 2), (y + 2, y + 3) and (y + 3, y + 4).
JQ_TRACK_TARGET inline __m512i interpolateTailPairs(RowTable t01, RowTable t12, RowTable t23,
                                                    RowTable t34, __m512i w0, __m512i w1) {
    __m512i upperLo, upperHi, lowerLo, lowerHi;
    tailRowPairs(t01, t23, upperLo, upperHi);
    tailRowPairs(t12, t34, lowerLo, lowerHi);
    return interpolateValues(upperLo, upperHi, lowerLo, lowerHi, w0, w1);
}

// Window rows y..y + 3 of the window whose first byte is src, as the extraction and the
// mismatch take them: the tail pairs of the four, and columns 0..15 of rows y and y + 1
// (first) and of rows y + 2 and y + 3 (second). Image rows past the window's last, kWin,
// repeat it; the patch gives the rows they make zero derivatives.
struct FourRows {
    __m512i tail, first, second;
};

JQ_TRACK_TARGET inline FourRows interpolateFourRows(const uint8_t* src, ptrdiff_t step, int y,
                                                    __m512i w0, __m512i w1) {
    auto row = [&](int r) { return src + std::min(r, kWin) * step; };
    const RowTable t01 = loadRowTable(row(y), row(y + 1));
    const RowTable t12 = loadRowTable(row(y + 1), row(y + 2));
    const RowTable t23 = loadRowTable(row(y + 2), row(y + 3));
    const RowTable t34 = loadRowTable(row(y + 3), row(y + 4));
    return {interpolateTailPairs(t01, t12, t23, t34, w0, w1), interpolatePairs(t01, t12, w0, w1),
            interpolatePairs(t23, t34, w0, w1)};
}
#else
// The same on 256-bit registers.
JQ_TRACK_TARGET inline __m256i interpolateValues(__m256i upperLo, __m256i upperHi, __m256i lowerLo,
                                                 __m256i lowerHi, __m256i w0, __m256i w1) {
    const __m256i round = _mm256_set1_epi32(1 << (kWBits - 5 - 1));
    const __m256i lo =
        _mm256_srai_epi32(dotAdd(dotAdd(round, upperLo, w0), lowerLo, w1), kWBits - 5);
    const __m256i hi =
        _mm256_srai_epi32(dotAdd(dotAdd(round, upperHi, w0), lowerHi, w1), kWBits - 5);
    return _mm256_or_si256(lo, _mm256_slli_epi32(hi, 16));
}

// Columns 0..15 of a window row as the pairs (c, c+4).
JQ_TRACK_TARGET inline __m256i interpolatePairs(const RowPairs& upper, const RowPairs& lower,
                                                __m256i w0, __m256i w1) {
    return interpolateValues(upper.lo, upper.hi, lower.lo, lower.hi, w0, w1);
}

// The same for columns 14..21 of two window rows at once, as the pairs (14, 18) .. (17, 21):
// window row y in the low half and row y+1 in the high half. r0..r2 are the image rows the
// two window rows read (r1 is shared). Column 21 is not meaningful.
JQ_TRACK_TARGET inline __m256i interpolateTailPairs(const RowBytes& r0, const RowBytes& r1,
                                                    const RowBytes& r2, __m256i w0, __m256i w1) {
    __m256i upperLo, upperHi, lowerLo, lowerHi;
    tailRowPairs(r0, r1, upperLo, upperHi);
    tailRowPairs(r1, r2, lowerLo, lowerHi);
    return interpolateValues(upperLo, upperHi, lowerLo, lowerHi, w0, w1);
}
#endif

// Interpolated derivative pairs (x, y) of eight window columns starting at d0 / d1, one
// column per 32-bit lane, in column order. Reads the pairs of nine columns.
JQ_TRACK_TARGET inline __m256i interpolateDerivatives(const int16_t* d0, const int16_t* d1,
                                                      __m256i w0, __m256i w1) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d0));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d0 + 2));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d1));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d1 + 2));
    const __m256i round = _mm256_set1_epi32(1 << (kWBits - 1));
    const __m256i lo = _mm256_srai_epi32(
        dotAdd(dotAdd(round, _mm256_unpacklo_epi16(a0, b0), w0), _mm256_unpacklo_epi16(a1, b1), w1),
        kWBits);
    const __m256i hi = _mm256_srai_epi32(
        dotAdd(dotAdd(round, _mm256_unpackhi_epi16(a0, b0), w0), _mm256_unpackhi_epi16(a1, b1), w1),
        kWBits);
    return _mm256_packs_epi32(lo, hi);
}

#if defined(JQ_TRACK_WIDE_ROWS)
// The same on 512-bit registers, from the (x, y) pairs a0 / a1 of an upper and a lower row and
// those one column to the right, b0 / b1.
JQ_TRACK_TARGET inline __m512i interpolateDerivatives(__m512i a0, __m512i b0, __m512i a1,
                                                      __m512i b1, __m512i w0, __m512i w1) {
    const __m512i round = _mm512_set1_epi32(1 << (kWBits - 1));
    const __m512i lo = _mm512_maskz_srai_epi32(
        kAllDwords,
        dotAdd(dotAdd(round, _mm512_unpacklo_epi16(a0, b0), w0), _mm512_unpacklo_epi16(a1, b1), w1),
        kWBits);
    const __m512i hi = _mm512_maskz_srai_epi32(
        kAllDwords,
        dotAdd(dotAdd(round, _mm512_unpackhi_epi16(a0, b0), w0), _mm512_unpackhi_epi16(a1, b1), w1),
        kWBits);
    return _mm512_packs_epi32(lo, hi);
}

// Sixteen columns of one window row from the derivative rows d0 and d1: reads the pairs of
// seventeen.
JQ_TRACK_TARGET inline __m512i interpolateDerivatives(const int16_t* d0, const int16_t* d1,
                                                      __m512i w0, __m512i w1) {
    return interpolateDerivatives(_mm512_loadu_si512(d0), _mm512_loadu_si512(d0 + 2),
                                  _mm512_loadu_si512(d1), _mm512_loadu_si512(d1 + 2), w0, w1);
}

// Eight pairs from upper in the low half and eight from lower in the high half.
JQ_TRACK_TARGET inline __m512i loadTwo(const int16_t* upper, const int16_t* lower) {
    return _mm512_maskz_inserti64x4(
        kAllQwords,
        _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower)), 1);
}

// Eight columns of two window rows, the first from the derivative rows d0 and d1 in the low
// half and the second from d1 and d2 in the high half: reads the pairs of nine.
JQ_TRACK_TARGET inline __m512i interpolateDerivatives(const int16_t* d0, const int16_t* d1,
                                                      const int16_t* d2, __m512i w0, __m512i w1) {
    return interpolateDerivatives(loadTwo(d0, d1), loadTwo(d0 + 2, d1 + 2), loadTwo(d1, d2),
                                  loadTwo(d1 + 2, d2 + 2), w0, w1);
}
#endif

JQ_TRACK_TARGET inline int32_t sumLanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

JQ_TRACK_TARGET inline __m128i foldHalves(__m256i v) {
    return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

#if defined(JQ_TRACK_WIDE_ROWS)
JQ_TRACK_TARGET inline __m256i foldHalves(__m512i v) {
    return _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(kAllQwords, v, 0),
                            _mm512_maskz_extracti64x4_epi64(kAllQwords, v, 1));
}

#endif

// The reference reduces its four accumulator lanes as (l0 + l2) + (l1 + l3).
float reduceLanes(const float lanes[4]) {
    return (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
}

// Column c of a row kept as the column pairs (c, c+4) of two groups of eight.
inline int pairedColumn(const int16_t* row, int c) {
    return row[8 * (c / 8) + 2 * (c % 4) + (c % 8) / 4];
}

// Int16 indices of columns 16, 17, 18, 19 and 20 in a row of tail pairs.
constexpr int kTailColumns[5] = {4, 6, 1, 3, 5};

// Patch extraction: the window of the previous image and its derivatives at (ix, iy) with
// weights w, and the gradient matrix sums iA11, iA12, iA22 exactly as the reference forms
// them.
//
// The products x*x and y*y are never negative, so their integer sums are their magnitudes,
// and |x*y| <= (x*x + y*y) / 2 bounds the magnitudes of the x*y sum. Derivatives of 8-bit
// images stay within +-4080, so a product is below 2^24 and 105 of them fit in 31 bits.
JQ_TRACK_TARGET void extractPatch(const cv::Mat& image, const cv::Mat& deriv, int ix, int iy,
                                  const Weights& w, Patch& patch, float& a11, float& a12,
                                  float& a22) {
    const __m256i w0 = _mm256_set1_epi32(weightPair(w.w00, w.w01));
    const __m256i w1 = _mm256_set1_epi32(weightPair(w.w10, w.w11));
    const ptrdiff_t imageStep = static_cast<ptrdiff_t>(image.step);
    const ptrdiff_t derivStep = static_cast<ptrdiff_t>(deriv.step / sizeof(int16_t));
    const uint8_t* src = image.data + iy * imageStep + ix;
    const int16_t* dsrc = reinterpret_cast<const int16_t*>(deriv.data) + iy * derivStep + 2 * ix;

#if defined(JQ_TRACK_WIDE_ROWS)
    const __m512i wide0 = _mm512_maskz_broadcast_i64x4(kAllQwords, w0);
    const __m512i wide1 = _mm512_maskz_broadcast_i64x4(kAllQwords, w1);
    for (int y = 0; y < kWin; y += 4) {
        const FourRows rows = interpolateFourRows(src, imageStep, y, wide0, wide1);
        _mm512_store_si512(patch.tailValues[y], rows.tail);
        _mm512_store_si512(patch.values[y], rows.first);
        _mm512_store_si512(patch.values[y + 2], rows.second);
    }
#else
    RowBytes r0 = loadRow(src);
    RowPairs upper = rowPairs(r0);
    for (int y = 0; y < kWin; y += 2) {
        // Window rows y and y+1 read image rows y..y+2; after the last window row the extra
        // row repeats image row kWin, which the window reads.
        const RowBytes r1 = loadRow(src + (y + 1) * imageStep);
        const RowBytes r2 = y + 2 <= kWin ? loadRow(src + (y + 2) * imageStep) : r1;
        _mm256_store_si256(reinterpret_cast<__m256i*>(patch.tailValues[y]),
                           interpolateTailPairs(r0, r1, r2, w0, w1));
        RowPairs lower = rowPairs(r1);
        _mm256_store_si256(reinterpret_cast<__m256i*>(patch.values[y]),
                           interpolatePairs(upper, lower, w0, w1));
        if (y + 1 < kWin) {
            upper = lower;
            lower = rowPairs(r2);
            _mm256_store_si256(reinterpret_cast<__m256i*>(patch.values[y + 1]),
                               interpolatePairs(upper, lower, w0, w1));
        }
        upper = lower;
        r0 = r2;
    }
#endif

    // Products summed from the column pairs: lane j of a 256-bit row pair holds columns
    // j and j+4 of the first group and, in lane j+4, of the second.
    __m256i sums[3];
    __m128i tails[3];
    // A window on whole pixels has the weights 1, 0, 0, 0, and its interpolated derivatives
    // are those of the image as they stand. Detected features lie on whole pixels, so this is
    // every window of the first level and some of the others.
    const bool wholePixels = w.w00 == 1 << kWBits && w.w01 == 0 && w.w10 == 0;
#if defined(JQ_TRACK_WIDE_ROWS)
    {
        // Rows y and y + 1 at once, in the low and the high halves (the tail's in the low and
        // the high 128 bits). Derivative rows past the window's last, kWin, repeat it, and
        // the row after the window that the last pair makes is cleared.
        auto row = [&](int y) { return dsrc + std::min(y, kWin) * derivStep; };
        __m512i wideSums[3] = {_mm512_setzero_si512(), _mm512_setzero_si512(),
                               _mm512_setzero_si512()};
        __m256i tailSums[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(),
                               _mm256_setzero_si256()};
        for (int y = 0; y < kWin; y += 2) {
            const int16_t* d0 = row(y);
            const int16_t* d1 = row(y + 1);
            const int16_t* d2 = row(y + 2);
            __m512i upper, lower, last;  // columns 0..15 of each row, 13..20 of both
            if (wholePixels) {
                upper = _mm512_loadu_si512(d0);
                lower = _mm512_loadu_si512(d1);
                last = loadTwo(d0 + 26, d1 + 26);
            } else {
                upper = interpolateDerivatives(d0, d1, wide0, wide1);
                lower = interpolateDerivatives(d1, d2, wide0, wide1);
                last = interpolateDerivatives(d0 + 26, d1 + 26, d2 + 26, wide0, wide1);
            }
            __m512i dx, dy;
            derivativePairs(upper, lower, dx, dy);
            __m256i tx, ty;
            tailDerivativePairs(last, tx, ty);
            if (y + 1 == kWin) {
                dx = _mm512_maskz_mov_epi32(0x00ff, dx);
                dy = _mm512_maskz_mov_epi32(0x00ff, dy);
                tx = _mm256_maskz_mov_epi32(0x0f, tx);
                ty = _mm256_maskz_mov_epi32(0x0f, ty);
            }
            _mm512_store_si512(patch.dx[y], dx);
            _mm512_store_si512(patch.dy[y], dy);
            _mm512_store_si512(patch.dxAbs[y], _mm512_abs_epi16(dx));
            _mm512_store_si512(patch.dyAbs[y], _mm512_abs_epi16(dy));
            _mm256_store_si256(reinterpret_cast<__m256i*>(patch.tailDx[y]), tx);
            _mm256_store_si256(reinterpret_cast<__m256i*>(patch.tailDy[y]), ty);
            _mm256_store_si256(reinterpret_cast<__m256i*>(patch.tailDxAbs[y]),
                               _mm256_abs_epi16(tx));
            _mm256_store_si256(reinterpret_cast<__m256i*>(patch.tailDyAbs[y]),
                               _mm256_abs_epi16(ty));
            wideSums[0] = dotAdd(wideSums[0], dx, dx);
            wideSums[1] = dotAdd(wideSums[1], dx, dy);
            wideSums[2] = dotAdd(wideSums[2], dy, dy);
            tailSums[0] = dotAdd(tailSums[0], tx, tx);
            tailSums[1] = dotAdd(tailSums[1], tx, ty);
            tailSums[2] = dotAdd(tailSums[2], ty, ty);
        }
        for (int k = 0; k < 3; ++k) {
            sums[k] = foldHalves(wideSums[k]);
            tails[k] = foldHalves(tailSums[k]);
        }
    }
#else
    for (int k = 0; k < 3; ++k) {
        sums[k] = _mm256_setzero_si256();
        tails[k] = _mm_setzero_si128();
    }
    for (int y = 0; y < kWin; ++y) {
        const int16_t* d0 = dsrc + y * derivStep;
        const int16_t* d1 = d0 + derivStep;
        __m256i dx, dy;
        __m256i first, second, last;  // columns 0..7, 8..15 and 13..20
        if (wholePixels) {
            first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d0));
            second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d0 + 16));
            last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d0 + 26));
        } else {
            first = interpolateDerivatives(d0, d1, w0, w1);
            second = interpolateDerivatives(d0 + 16, d1 + 16, w0, w1);
            last = interpolateDerivatives(d0 + 26, d1 + 26, w0, w1);
        }
        derivativePairs(first, second, dx, dy);
        __m128i tx, ty;
        tailDerivativePairs(last, tx, ty);
        _mm256_store_si256(reinterpret_cast<__m256i*>(patch.dx[y]), dx);
        _mm256_store_si256(reinterpret_cast<__m256i*>(patch.dy[y]), dy);
        _mm_store_si128(reinterpret_cast<__m128i*>(patch.tailDx[y]), tx);
        _mm_store_si128(reinterpret_cast<__m128i*>(patch.tailDy[y]), ty);
        _mm_store_si128(reinterpret_cast<__m128i*>(patch.tailDxAbs[y]), _mm_abs_epi16(tx));
        _mm_store_si128(reinterpret_cast<__m128i*>(patch.tailDyAbs[y]), _mm_abs_epi16(ty));
        sums[0] = dotAdd(sums[0], dx, dx);
        sums[1] = dotAdd(sums[1], dx, dy);
        sums[2] = dotAdd(sums[2], dy, dy);
        tails[0] = dotAdd(tails[0], tx, tx);
        tails[1] = dotAdd(tails[1], tx, ty);
        tails[2] = dotAdd(tails[2], ty, ty);
    }
#endif
    // The rows after the window have no derivatives, so they add nothing.
    constexpr int kExtraRows = kPatchRows - kWin;
    std::memset(patch.dx[kWin], 0, kExtraRows * sizeof patch.dx[0]);
    std::memset(patch.dy[kWin], 0, kExtraRows * sizeof patch.dy[0]);
#if defined(JQ_TRACK_WIDE_ROWS)
    std::memset(patch.dxAbs[kWin], 0, kExtraRows * sizeof patch.dxAbs[0]);
    std::memset(patch.dyAbs[kWin], 0, kExtraRows * sizeof patch.dyAbs[0]);
#endif
    std::memset(patch.tailDx[kWin], 0, kExtraRows * sizeof patch.tailDx[0]);
    std::memset(patch.tailDy[kWin], 0, kExtraRows * sizeof patch.tailDy[0]);
    std::memset(patch.tailDxAbs[kWin], 0, kExtraRows * sizeof patch.tailDxAbs[0]);
    std::memset(patch.tailDyAbs[kWin], 0, kExtraRows * sizeof patch.tailDyAbs[0]);

    // Lane l of the reference's accumulators holds columns l, l+4, l+8 and l+12 of every
    // row: 84 terms, added row by row in that column order.
    alignas(32) int32_t s[3][8];
    for (int k = 0; k < 3; ++k) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(s[k]), sums[k]);
    }
    bool exact[3] = {true, true, true};
    int32_t lane[3][4];
    for (int l = 0; l < 4; ++l) {
        for (int k = 0; k < 3; ++k) {
            lane[k][l] = s[k][l] + s[k][l + 4];
        }
        exact[0] = exact[0] && lane[0][l] <= kExactSum;
        exact[2] = exact[2] && lane[2][l] <= kExactSum;
        exact[1] = exact[1] && lane[0][l] <= 2 * kExactSum - lane[2][l];
    }
    int32_t tailSum[3];
    for (int k = 0; k < 3; ++k) {
        tailSum[k] = sumLanes(_mm256_zextsi128_si256(tails[k]));
    }
    const bool tailExact[3] = {tailSum[0] <= kExactSum, tailSum[0] <= 2 * kExactSum - tailSum[2],
                               tailSum[2] <= kExactSum};

    auto product = [](int k, int gx, int gy) {
        return k == 0 ? gx * gx : k == 1 ? gx * gy : gy * gy;
    };
    float* out[3] = {&a11, &a12, &a22};
    for (int k = 0; k < 3; ++k) {
        float lanes[4];
        for (int l = 0; l < 4; ++l) {
            if (exact[k]) {
                lanes[l] = static_cast<float>(lane[k][l]);
                continue;
            }
            // A sum that could round: its products are added one by one, in order.
            float acc = 0.f;
            for (int y = 0; y < kWin; ++y) {
                for (int group = 0; group < 4; ++group) {
                    const int c = 4 * group + l;
                    acc += static_cast<float>(
                        product(k, pairedColumn(patch.dx[y], c), pairedColumn(patch.dy[y], c)));
                }
            }
            lanes[l] = acc;
        }
        float tail;
        if (tailExact[k]) {
            tail = static_cast<float>(tailSum[k]);
        } else {
            tail = 0.f;
            for (int y = 0; y < kWin; ++y) {
                for (const int p : kTailColumns) {
                    tail += static_cast<float>(product(k, patch.tailDx[y][p], patch.tailDy[y][p]));
                }
            }
        }
        *out[k] = tail + reduceLanes(lanes);
    }
}

#if defined(JQ_TRACK_WIDE_ROWS)
// Sums of columns 0..15 take two window rows per register, even rows in the low half and odd
// rows in the high half; sums of the tail take four, one per 128-bit quarter.
using PassSum = __m512i;

JQ_TRACK_TARGET inline __m128i foldMain(__m512i v) {
    return foldHalves(foldHalves(v));
}

JQ_TRACK_TARGET inline int32_t sumTail(__m512i v) {
    return sumLanes(foldHalves(v));
}
#else
using PassSum = __m256i;

JQ_TRACK_TARGET inline __m128i foldMain(__m256i v) {
    return foldHalves(v);
}

JQ_TRACK_TARGET inline int32_t sumTail(__m256i v) {
    return sumLanes(v);
}
#endif

// Integer sums of one mismatch pass, with the sums of the terms' magnitudes: for columns
// 0..15 per accumulator lane (x and y terms apart), for columns 16..20 in total.
struct PassSums {
    PassSum x, y, xMagnitude, yMagnitude;
    PassSum tailX, tailY, tailXMagnitude, tailYMagnitude;
};

#if defined(JQ_TRACK_WIDE_ROWS)
// Adds window rows y and y + 1 of columns 0..15 to the sums, as addRow adds one where rows
// are taken one at a time.
template <bool keepDiffs>
JQ_TRACK_TARGET inline void addRowPair(PassSums& sums, __m512i values, Patch& patch, int y) {
    const __m512i diff = _mm512_sub_epi16(values, _mm512_load_si512(patch.values[y]));
    const __m512i magnitude = _mm512_abs_epi16(diff);
    sums.x = dotAdd(sums.x, diff, _mm512_load_si512(patch.dx[y]));
    sums.y = dotAdd(sums.y, diff, _mm512_load_si512(patch.dy[y]));
    sums.xMagnitude = dotAdd(sums.xMagnitude, magnitude, _mm512_load_si512(patch.dxAbs[y]));
    sums.yMagnitude = dotAdd(sums.yMagnitude, magnitude, _mm512_load_si512(patch.dyAbs[y]));
    if (keepDiffs) {
        _mm512_store_si512(patch.diffs[y], diff);
    }
}
#else
// Adds one window row of columns 0..15 to the sums: the values' differences from the patch
// times the patch's derivatives, and the magnitudes of those products.
template <bool keepDiffs>
JQ_TRACK_TARGET inline void addRow(PassSums& sums, __m256i values, Patch& patch, int row) {
    const __m256i diff = _mm256_sub_epi16(
        values, _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.values[row])));
    const __m256i dx = _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.dx[row]));
    const __m256i dy = _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.dy[row]));
    const __m256i x = _mm256_madd_epi16(diff, dx);
    const __m256i y = _mm256_madd_epi16(diff, dy);
    sums.x = _mm256_add_epi32(sums.x, x);
    sums.y = _mm256_add_epi32(sums.y, y);
    sums.xMagnitude = _mm256_add_epi32(sums.xMagnitude, _mm256_abs_epi32(x));
    sums.yMagnitude = _mm256_add_epi32(sums.yMagnitude, _mm256_abs_epi32(y));
    if (keepDiffs) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(patch.diffs[row]), diff);
    }
}

#endif

#if defined(JQ_TRACK_WIDE_ROWS)
// Window rows are taken four at a time (see interpolateFourRows).
template <bool keepDiffs>
JQ_TRACK_TARGET inline PassSums mismatchPass(const uint8_t* src, ptrdiff_t step, __m256i w0,
                                             __m256i w1, Patch& patch) {
    const __m512i zero = _mm512_setzero_si512();
    PassSums sums{zero, zero, zero, zero, zero, zero, zero, zero};
    const __m512i wide0 = _mm512_maskz_broadcast_i64x4(kAllQwords, w0);
    const __m512i wide1 = _mm512_maskz_broadcast_i64x4(kAllQwords, w1);
    for (int y = 0; y < kWin; y += 4) {
        const FourRows rows = interpolateFourRows(src, step, y, wide0, wide1);
        const __m512i tailDiff =
            _mm512_sub_epi16(rows.tail, _mm512_load_si512(patch.tailValues[y]));
        const __m512i tailAbs = _mm512_abs_epi16(tailDiff);
        sums.tailX = dotAdd(sums.tailX, tailDiff, _mm512_load_si512(patch.tailDx[y]));
        sums.tailY = dotAdd(sums.tailY, tailDiff, _mm512_load_si512(patch.tailDy[y]));
        sums.tailXMagnitude =
            dotAdd(sums.tailXMagnitude, tailAbs, _mm512_load_si512(patch.tailDxAbs[y]));
        sums.tailYMagnitude =
            dotAdd(sums.tailYMagnitude, tailAbs, _mm512_load_si512(patch.tailDyAbs[y]));
        if (keepDiffs) {
            _mm512_store_si512(patch.tailDiffs[y], tailDiff);
        }

        addRowPair<keepDiffs>(sums, rows.first, patch, y);
        addRowPair<keepDiffs>(sums, rows.second, patch, y + 2);
    }
    return sums;
}
#else
template <bool keepDiffs>
JQ_TRACK_TARGET inline PassSums mismatchPass(const uint8_t* src, ptrdiff_t step, __m256i w0,
                                             __m256i w1, Patch& patch) {
    const __m256i zero = _mm256_setzero_si256();
    PassSums sums{zero, zero, zero, zero, zero, zero, zero, zero};
    RowBytes r0 = loadRow(src);
    RowPairs upper = rowPairs(r0);
    for (int y = 0; y < kWin; y += 2) {
        // Rows y and y+1 of the columns 16..20; the extra row after the last has zero
        // derivatives, and its image rows repeat one the window reads.
        const RowBytes r1 = loadRow(src + (y + 1) * step);
        const RowBytes r2 = y + 2 <= kWin ? loadRow(src + (y + 2) * step) : r1;
        const __m256i tailDiff = _mm256_sub_epi16(
            interpolateTailPairs(r0, r1, r2, w0, w1),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.tailValues[y])));
        const __m256i tailAbs = _mm256_abs_epi16(tailDiff);
        sums.tailX = dotAdd(sums.tailX, tailDiff,
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.tailDx[y])));
        sums.tailY = dotAdd(sums.tailY, tailDiff,
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.tailDy[y])));
        sums.tailXMagnitude =
            dotAdd(sums.tailXMagnitude, tailAbs,
                   _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.tailDxAbs[y])));
        sums.tailYMagnitude =
            dotAdd(sums.tailYMagnitude, tailAbs,
                   _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.tailDyAbs[y])));
        if (keepDiffs) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(patch.tailDiffs[y]), tailDiff);
        }

        RowPairs lower = rowPairs(r1);
        addRow<keepDiffs>(sums, interpolatePairs(upper, lower, w0, w1), patch, y);
        if (y + 1 < kWin) {
            upper = lower;
            lower = rowPairs(r2);
            addRow<keepDiffs>(sums, interpolatePairs(upper, lower, w0, w1), patch, y + 1);
        }
        upper = lower;
        r0 = r2;
    }
    return sums;
}
#endif

// True when every lane of a magnitude sum, read as unsigned, is at most 2^24.
JQ_TRACK_TARGET inline bool allExact(__m128i magnitudes) {
    const __m128i limit = _mm_set1_epi32(kExactSum);
    return _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_max_epu32(magnitudes, limit), limit)) == 0xffff;
}

// One iteration's mismatch vector (ib1, ib2) between the patch and the next image's window
// at (ix, iy) with weights w, exactly as the reference forms it.
//
// The reference keeps, for columns 0..15, eight float accumulators that receive per row the
// x and y terms of the column pairs (0, 4), (1, 5), (2, 6), (3, 7) of the first group and
// then of the second; for columns 16..20 one float sum of x products and one of y products,
// column after column and row after row. A term is at most 2 x 8160 x 4080 in magnitude, so
// the magnitudes of one accumulator's 42 terms, or of the 105 column products, add up to
// less than 2^32 and are summed as unsigned 32-bit integers. In the 512-bit build the sums
// of |d| * |g| stand in for them: |d_c * g_c + d_c+4 * g_c+4| <= |d_c| * |g_c| +
// |d_c+4| * |g_c+4|, so they bound them and keep the same limits, and one lane of a 512-bit
// sum, 11 terms, stays below 2^31 as the signed accumulation needs.
JQ_TRACK_TARGET void mismatch(const cv::Mat& image, int ix, int iy, const Weights& w, Patch& patch,
                              float& ib1, float& ib2) {
    const __m256i w0 = _mm256_set1_epi32(weightPair(w.w00, w.w01));
    const __m256i w1 = _mm256_set1_epi32(weightPair(w.w10, w.w11));
    const ptrdiff_t step = static_cast<ptrdiff_t>(image.step);
    const uint8_t* src = image.data + iy * step + ix;

    const PassSums sums = mismatchPass<false>(src, step, w0, w1, patch);
    // Lane j of the folded sums: the pair (j, j+4) of both groups of every row.
    const __m128i x = foldMain(sums.x);
    const __m128i y = foldMain(sums.y);
    const bool mainExact =
        allExact(foldMain(sums.xMagnitude)) && allExact(foldMain(sums.yMagnitude));
    const bool tailExact =
        static_cast<uint32_t>(sumTail(sums.tailXMagnitude)) <= static_cast<uint32_t>(kExactSum) &&
        static_cast<uint32_t>(sumTail(sums.tailYMagnitude)) <= static_cast<uint32_t>(kExactSum);

    float fx[4], fy[4];  // the reference's accumulators for the x and y terms of pair j
    float tailX, tailY;
    if (mainExact && tailExact) {
        _mm_storeu_ps(fx, _mm_cvtepi32_ps(x));
        _mm_storeu_ps(fy, _mm_cvtepi32_ps(y));
        tailX = static_cast<float>(sumTail(sums.tailX));
        tailY = static_cast<float>(sumTail(sums.tailY));
    } else {
        // Some sum could round: the differences are formed again, kept, and every term is
        // added in the reference's order.
        mismatchPass<true>(src, step, w0, w1, patch);
        for (int j = 0; j < 4; ++j) {
            fx[j] = fy[j] = 0.f;
        }
        tailX = tailY = 0.f;
        for (int row = 0; row < kWin; ++row) {
            const int16_t* d = patch.diffs[row];
            const int16_t* gx = patch.dx[row];
            const int16_t* gy = patch.dy[row];
            for (int group = 0; group < 2; ++group) {
                for (int j = 0; j < 4; ++j) {
                    const int p = 8 * group + 2 * j;  // int16 index of the pair (j, j+4)
                    fx[j] += static_cast<float>(d[p] * gx[p] + d[p + 1] * gx[p + 1]);
                    fy[j] += static_cast<float>(d[p] * gy[p] + d[p + 1] * gy[p + 1]);
                }
            }
            // Columns 16..20: the low halves of pairs 2 and 3, then the high halves of
            // pairs 0, 1 and 2.
            const int16_t* td = patch.tailDiffs[row];
            const int16_t* tx = patch.tailDx[row];
            const int16_t* ty = patch.tailDy[row];
            for (const int p : kTailColumns) {
                tailX += static_cast<float>(td[p] * tx[p]);
                tailY += static_cast<float>(td[p] * ty[p]);
            }
        }
    }
    // The reference's two accumulators of four lanes are [x0 y0 x1 y1] and [x2 y2 x3 y3];
    // adding them lane by lane and reducing gives these sums.
    ib1 = tailX + ((fx[0] + fx[2]) + (fx[1] + fx[3]));
    ib2 = tailY + ((fy[0] + fy[2]) + (fy[1] + fy[3]));
}

bool hasBorder(const cv::Mat& m) {
    cv::Size whole;
    cv::Point offset;
    m.locateROI(whole, offset);
    return offset.x >= kWin && offset.y >= kWin && offset.x + m.cols + kWin <= whole.width &&
           offset.y + m.rows + kWin <= whole.height;
}

// Number of levels above 0 of a pyramid laid out as buildTrackingPyramid lays it out, or -1.
int pyramidLevels(const std::vector<cv::Mat>& pyramid) {
    if (pyramid.size() < 2 || pyramid.size() % 2 != 0) {
        return -1;
    }
    for (size_t i = 0; i < pyramid.size(); i += 2) {
        const cv::Mat& image = pyramid[i];
        const cv::Mat& deriv = pyramid[i + 1];
        if (image.type() != CV_8UC1 || deriv.type() != CV_16SC2 || image.size() != deriv.size() ||
            image.empty() || !hasBorder(image) || !hasBorder(deriv)) {
            return -1;
        }
    }
    return static_cast<int>(pyramid.size() / 2) - 1;
}

// True when a window whose top-left corner is (x, y) no longer overlaps the image: the
// reference's test for a point that left it.
inline bool windowOutside(int x, int y, const cv::Mat& image) {
    return x < -kWin || x >= image.cols || y < -kWin || y >= image.rows;
}

// Asks for the cache lines of the window whose top-left corner is (x, y) in an image of
// pixelBytes bytes per pixel: the kWin + 1 rows and columns that the extraction reads. The
// previous image's derivatives are a megabyte at the first level, built a cycle ago and by
// now mostly out of the nearer caches; fetching the next point's window while this one is
// tracked hides that wait.
inline void prefetchWindow(const cv::Mat& m, int x, int y, int pixelBytes) {
    const char* first = reinterpret_cast<const char*>(m.data) +
                        static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(m.step) +
                        static_cast<ptrdiff_t>(x) * pixelBytes;
    const int bytes = (kWin + 1) * pixelBytes;
    for (int r = 0; r <= kWin; ++r) {
        const char* row = first + static_cast<ptrdiff_t>(r) * static_cast<ptrdiff_t>(m.step);
        for (int b = 0; b < bytes; b += 64) {
            _mm_prefetch(row + b, _MM_HINT_T0);
        }
        _mm_prefetch(row + bytes - 1, _MM_HINT_T0);
    }
}

// Points tracked at a time.
constexpr int kInterleaved = 4;

// One point's tracking on one level, from its patch to its last iteration.
struct PointTrack {
    size_t index;
    cv::Point2f nextPt;  // the window's top-left corner in the next image
    cv::Point2f prevDelta;
    float a11, a12, a22, inverseD;
    int iteration;
};

// Tracks the points of one level, kInterleaved at a time: each point's iterations form one
// long chain of dependent steps (a window, its sums, a move, the next window), and taking
// independent chains in turn lets the processor overlap them. Each point is computed exactly
// as it would be alone.
JQ_TRACK_TARGET void trackLevel(const cv::Mat& image, const cv::Mat& deriv, const cv::Mat& next,
                                const cv::Point2f* prevPoints, cv::Point2f* nextPoints,
                                uint8_t* status, size_t begin, size_t end, int level, int maxLevel,
                                Patch (&patches)[kInterleaved]) {
    const cv::Point2f halfWin((kWin - 1) * 0.5f, (kWin - 1) * 0.5f);
    const float levelScale = static_cast<float>(1. / (1 << level));
    const float minEigenvalue = static_cast<float>(kMinEigenvalue);
    const double epsilon = kEpsilon * kEpsilon;

    // A point lost on the last level stays lost; on the others it is tracked on.
    auto lose = [&](size_t i) {
        if (level == 0) {
            status[i] = 0;
        }
    };
    // Asks for the windows the extraction of point i will read.
    auto prefetch = [&](size_t i) {
        const cv::Point2f ahead = prevPoints[i] * levelScale - halfWin;
        const int ax = cvFloor(ahead.x);
        const int ay = cvFloor(ahead.y);
        // Only a window that the extraction will read; the border holds the rest.
        if (!windowOutside(ax, ay, deriv)) {
            prefetchWindow(deriv, ax, ay, 2 * static_cast<int>(sizeof(int16_t)));
            prefetchWindow(image, ax, ay, 1);
        }
    };
    // Extracts point i's patch; false when the point is lost before its first iteration.
    auto start = [&](size_t i, Patch& patch, PointTrack& t) {
        cv::Point2f prevPt = prevPoints[i] * levelScale;
        cv::Point2f nextPt = level == maxLevel ? prevPt : nextPoints[i] * 2.f;
        nextPoints[i] = nextPt;

        prevPt -= halfWin;
        const int px = cvFloor(prevPt.x);
        const int py = cvFloor(prevPt.y);
        if (windowOutside(px, py, deriv)) {
            lose(i);
            return false;
        }

        float iA11, iA12, iA22;
        extractPatch(
            image, deriv, px, py,
            bilinearWeights(prevPt.x - static_cast<float>(px), prevPt.y - static_cast<float>(py)),
            patch, iA11, iA12, iA22);
        const float A11 = iA11 * kFltScale;
        const float A12 = iA12 * kFltScale;
        const float A22 = iA22 * kFltScale;
        const float D = A11 * A22 - A12 * A12;
        const float minEig = (A22 + A11 - std::sqrt((A11 - A22) * (A11 - A22) + 4.f * A12 * A12)) /
                             static_cast<float>(2 * kWin * kWin);
        if (minEig < minEigenvalue || D < FLT_EPSILON) {
            lose(i);
            return false;
        }
        t = {i, nextPt - halfWin, cv::Point2f(), A11, A12, A22, 1.f / D, 0};
        return true;
    };
    // One iteration of a point; false when it has ended.
    auto step = [&](PointTrack& t, Patch& patch) {
        const size_t i = t.index;
        const int nx = cvFloor(t.nextPt.x);
        const int ny = cvFloor(t.nextPt.y);
        if (windowOutside(nx, ny, next)) {
            lose(i);
            return false;
        }
        float ib1, ib2;
        mismatch(next, nx, ny,
                 bilinearWeights(t.nextPt.x - static_cast<float>(nx),
                                 t.nextPt.y - static_cast<float>(ny)),
                 patch, ib1, ib2);
        const float b1 = ib1 * kFltScale;
        const float b2 = ib2 * kFltScale;
        const cv::Point2f delta((t.a12 * b2 - t.a22 * b1) * t.inverseD,
                                (t.a12 * b1 - t.a11 * b2) * t.inverseD);
        t.nextPt += delta;
        nextPoints[i] = t.nextPt + halfWin;
        if (delta.ddot(delta) <= epsilon) {
            return false;
        }
        if (t.iteration > 0 && std::abs(delta.x + t.prevDelta.x) < 0.01 &&
            std::abs(delta.y + t.prevDelta.y) < 0.01) {
            nextPoints[i] -= delta * 0.5f;
            return false;
        }
        t.prevDelta = delta;
        return ++t.iteration < kMaxIterations;
    };
    // On the last level, a point whose final window lies outside the image is lost.
    auto finish = [&](size_t i) {
        if (level == 0 && status[i]) {
            const cv::Point2f last = nextPoints[i] - halfWin;
            if (windowOutside(cvFloor(last.x), cvFloor(last.y), next)) {
                status[i] = 0;
            }
        }
    };

    for (size_t i = begin; i < end; i += kInterleaved) {
        const size_t count = std::min<size_t>(kInterleaved, end - i);
        for (size_t k = i + kInterleaved; k < std::min(i + 2 * kInterleaved, end); ++k) {
            prefetch(k);
        }
        PointTrack tracks[kInterleaved] = {};
        bool on[kInterleaved] = {};
        bool any = false;
        for (size_t k = 0; k < count; ++k) {
            on[k] = start(i + k, patches[k], tracks[k]);
            any = any || on[k];
        }
        while (any) {
            any = false;
            for (size_t k = 0; k < count; ++k) {
                if (on[k]) {
                    on[k] = step(tracks[k], patches[k]);
                    any = any || on[k];
                }
            }
        }
        for (size_t k = 0; k < count; ++k) {
            finish(i + k);
        }
    }
}

// One level's tracking of a range of points, as OpenCV's threads run it.
class LevelTracking : public cv::ParallelLoopBody {
public:
    LevelTracking(const std::vector<cv::Mat>& prevPyramid, const std::vector<cv::Mat>& nextPyramid,
                  const std::vector<cv::Point2f>& prevPoints, std::vector<cv::Point2f>& nextPoints,
                  std::vector<uint8_t>& status, int level, int maxLevel)
        : image_(prevPyramid[2 * level]),
          deriv_(prevPyramid[2 * level + 1]),
          next_(nextPyramid[2 * level]),
          prevPoints_(prevPoints.data()),
          nextPoints_(nextPoints.data()),
          status_(status.data()),
          level_(level),
          maxLevel_(maxLevel) {}

    void operator()(const cv::Range& range) const override {
        // A few kilobytes: kept per thread rather than allocated per call.
        static thread_local Patch patches[kInterleaved];
        trackLevel(image_, deriv_, next_, prevPoints_, nextPoints_, status_,
                   static_cast<size_t>(range.start), static_cast<size_t>(range.end), level_,
                   maxLevel_, patches);
    }

private:
    const cv::Mat& image_;
    const cv::Mat& deriv_;
    const cv::Mat& next_;
    const cv::Point2f* prevPoints_;
    cv::Point2f* nextPoints_;
    uint8_t* status_;
    int level_;
    int maxLevel_;
};

}  // namespace

bool JQ_TRACK_ENTRY(const std::vector<cv::Mat>& prevPyramid,
                    const std::vector<cv::Mat>& nextPyramid,
                    const std::vector<cv::Point2f>& prevPoints,
                    std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status) {
    const int prevLevels = pyramidLevels(prevPyramid);
    const int nextLevels = pyramidLevels(nextPyramid);
    if (prevLevels < 0 || nextLevels < 0) {
        return false;
    }
    const int maxLevel = std::min(kTrackLevels, std::min(prevLevels, nextLevels));
    for (int level = 0; level <= maxLevel; ++level) {
        if (prevPyramid[2 * level].size() != nextPyramid[2 * level].size()) {
            return false;
        }
    }

    if (prevPoints.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    nextPoints.resize(prevPoints.size());
    status.assign(prevPoints.size(), 1);
    if (prevPoints.empty()) {
        return true;
    }
    // Each point is tracked on its own, so the points of a level are split over OpenCV's
    // threads as cv::calcOpticalFlowPyrLK splits them; with one thread the whole range runs
    // here. Every point's result is the same whichever thread tracks it. The body lives on
    // the stack: a lambda would be wrapped in a std::function, allocated on every call.
    const cv::Range all(0, static_cast<int>(prevPoints.size()));
    for (int level = maxLevel; level >= 0; --level) {
        const LevelTracking track(prevPyramid, nextPyramid, prevPoints, nextPoints, status, level,
                                  maxLevel);
        if (kSplitOverThreads) {
            cv::parallel_for_(all, track);
        } else {
            track(all);
        }
    }
    return true;
}

#else

bool JQ_TRACK_ENTRY(const std::vector<cv::Mat>&, const std::vector<cv::Mat>&,
                    const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&,
                    std::vector<uint8_t>&) {
    return false;
}

#endif

}  // namespace quell
}  // namespace qv
