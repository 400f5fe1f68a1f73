// Pyramidal Lucas-Kanade tracking of feature points.
//
// The vectorised tracker below reproduces, bit for bit, the arithmetic of the x86 build of
// cv::calcOpticalFlowPyrLK for one-channel 8-bit images: the same fixed-point bilinear
// weights, the same integer window values and the same floating-point sums, added in the
// same order. It is faster because it treats a whole 21-pixel window row with 256-bit
// integer operations and because most of its sums are exact: a float sum of integers whose
// magnitudes add up to at most 2^24 has no rounding at all, whatever the order, so such a
// sum is taken as an integer sum. Only a sum that could round is replayed term by term in
// the order the reference adds it. The tracking error, which the stabiliser does not use,
// is not computed; its side effect, dropping points whose final window left the image, is.
//
// On first use the tracker is run against cv::calcOpticalFlowPyrLK on a test scene; if the
// installed library gives anything else (another version or build), or the processor lacks
// AVX2, every call goes to cv::calcOpticalFlowPyrLK instead.
#include "FeatureTracking.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define JQ_HAVE_FAST_TRACKER 1
#define JQ_AVX2 __attribute__((target("avx2")))
#else
#define JQ_HAVE_FAST_TRACKER 0
#endif

namespace qv {
namespace quell {

namespace {

const cv::Size kWindowSize(kTrackWindow, kTrackWindow);
constexpr int kMaxIterations = 30;
constexpr double kEpsilon = 0.01;
constexpr double kMinEigenvalue = 0.0001;

cv::TermCriteria trackCriteria() {
    return cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, kMaxIterations,
                            kEpsilon);
}

}  // namespace

void buildTrackingPyramid(const cv::Mat& image, std::vector<cv::Mat>& pyramid) {
    cv::buildOpticalFlowPyramid(image, pyramid, kWindowSize, kTrackLevels, true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
}

void trackFeaturesReference(const std::vector<cv::Mat>& prevPyramid,
                            const std::vector<cv::Mat>& nextPyramid,
                            const std::vector<cv::Point2f>& prevPoints,
                            std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status,
                            std::vector<float>& error) {
    // The error must be asked for: while computing it the tracker also drops points whose
    // final position left the image.
    cv::calcOpticalFlowPyrLK(prevPyramid, nextPyramid, prevPoints, nextPoints, status, error,
                             kWindowSize, kTrackLevels, trackCriteria(), 0, kMinEigenvalue);
}

#if JQ_HAVE_FAST_TRACKER

namespace {

constexpr int kWin = kTrackWindow;
constexpr int kMainPixels = 16;  // window columns 0..15, two groups of eight
constexpr int kWBits = 14;       // fixed-point bits of the bilinear weights
constexpr float kFltScale = 1.f / (1 << 20);
// A float sum of integer terms is exact, in any order, when the terms' magnitudes add up
// to at most 2^24: every partial sum is then an integer a float holds exactly.
constexpr int kExactSum = 1 << 24;

// One point's window of the previous image, in the layouts the iteration pass reads.
struct alignas(32) Patch {
    alignas(32) int16_t valueMain[kWin][kMainPixels];  // image values x 32, columns 0..15
    alignas(32) int16_t valueTail[kWin][8];            // columns 14..21 (21 unused)
    // Derivative pairs of columns 8c..8c+7 ordered as the reference pairs them:
    // x0 x4 y0 y4 x1 x5 y1 y5 | x2 x6 y2 y6 x3 x7 y3 y7.
    alignas(32) int16_t derivMain[kWin][2][16];
    alignas(32) int16_t derivTail[kWin][16];   // columns 16..19: x 0 y 0 per column
    alignas(32) int16_t derivTail20[kWin][8];  // column 20: x 0 y 0, then zeros
    // Gradient products x*x, x*y, y*y of columns 0..7, 8..15 and 13..20, for replays.
    alignas(32) int32_t products[kWin][3][3][8];
    alignas(32) int32_t mainTerms[kWin][2][8];  // last iteration's group b terms, for replays
    alignas(32) int32_t tailTerms[kWin][12];    // last iteration's column 16..20 b terms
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

// Interpolated 8-bit values x 32 of window columns 0..15 of one row, as 16 int16 in column
// order. Reads bytes 0..16 of r0 and r1.
JQ_AVX2 inline __m256i interpolateMain(const uint8_t* r0, const uint8_t* r1, __m256i w0,
                                       __m256i w1) {
    const __m256i a0 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0)));
    const __m256i b0 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 1)));
    const __m256i a1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1)));
    const __m256i b1 =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 1)));
    const __m256i round = _mm256_set1_epi32(1 << (kWBits - 5 - 1));
    __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), w0),
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), w1));
    __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), w0),
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), w1));
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kWBits - 5);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kWBits - 5);
    return _mm256_packs_epi32(lo, hi);
}

// The same for window columns 14..21 (column 21 is not meaningful). Reads bytes 14..21.
JQ_AVX2 inline __m128i interpolateTail(const uint8_t* r0, const uint8_t* r1, __m128i w0,
                                       __m128i w1) {
    const __m128i a0 =
        _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + 14)));
    const __m128i a1 =
        _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1 + 14)));
    const __m128i b0 = _mm_srli_si128(a0, 2);
    const __m128i b1 = _mm_srli_si128(a1, 2);
    const __m128i round = _mm_set1_epi32(1 << (kWBits - 5 - 1));
    __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), w0),
                               _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), w1));
    __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), w0),
                               _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), w1));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, round), kWBits - 5);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, round), kWBits - 5);
    return _mm_packs_epi32(lo, hi);
}

// Interpolated derivative pairs (x, y) of eight window columns starting at d0 / d1, in
// column order. Reads the pairs of nine columns.
JQ_AVX2 inline __m256i interpolateDerivatives(const int16_t* d0, const int16_t* d1, __m256i w0,
                                              __m256i w1) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d0));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d0 + 2));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d1));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d1 + 2));
    const __m256i round = _mm256_set1_epi32(1 << (kWBits - 1));
    __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), w0),
                                  _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), w1));
    __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), w0),
                                  _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), w1));
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kWBits);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kWBits);
    return _mm256_packs_epi32(lo, hi);
}

JQ_AVX2 inline int32_t sumLanes(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

// Float sum, in the reference's order, of one lane per window group: the reference adds the
// groups 0-3, 4-7, 8-11, 12-15 of each row, row after row, into four lanes and then reduces
// the lanes as (l0 + l2) + (l1 + l3).
float reduceLanes(const float lanes[4]) {
    return (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
}

// Patch extraction: the window of the previous image and its derivatives at (ix, iy) with
// weights w, and the gradient matrix sums iA11, iA12, iA22 exactly as the reference forms
// them.
//
// The products x*x and y*y are never negative, so their integer sums are their magnitudes,
// and |x*y| <= (x*x + y*y) / 2 bounds the magnitudes of the x*y sum. Derivatives of 8-bit
// images stay within +-4080, so a product is below 2^24 and 105 of them fit in 31 bits.
JQ_AVX2 void extractPatch(const cv::Mat& image, const cv::Mat& deriv, int ix, int iy,
                          const Weights& w, Patch& patch, float& a11, float& a12, float& a22) {
    const __m256i w0 = _mm256_set1_epi32(weightPair(w.w00, w.w01));
    const __m256i w1 = _mm256_set1_epi32(weightPair(w.w10, w.w11));
    const ptrdiff_t imageStep = static_cast<ptrdiff_t>(image.step);
    const ptrdiff_t derivStep = static_cast<ptrdiff_t>(deriv.step / sizeof(int16_t));
    const uint8_t* src = image.data + iy * imageStep + ix;
    const int16_t* dsrc = reinterpret_cast<const int16_t*>(deriv.data) + iy * derivStep + 2 * ix;

    const __m256i lowHalf = _mm256_set1_epi32(0xffff);
    // Tail columns are 16..20: lanes 3..7 of the group of columns 13..20.
    const __m256i tailMask = _mm256_setr_epi32(0, 0, 0, -1, -1, -1, -1, -1);
    __m256i sums[3] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    __m256i tails[3] = {sums[0], sums[0], sums[0]};

    for (int y = 0; y < kWin; ++y) {
        const uint8_t* r0 = src + y * imageStep;
        _mm256_store_si256(reinterpret_cast<__m256i*>(patch.valueMain[y]),
                           interpolateMain(r0, r0 + imageStep, w0, w1));
        _mm_store_si128(reinterpret_cast<__m128i*>(patch.valueTail[y]),
                        interpolateTail(r0, r0 + imageStep, _mm256_castsi256_si128(w0),
                                        _mm256_castsi256_si128(w1)));

        const int16_t* d0 = dsrc + y * derivStep;
        const int16_t* d1 = d0 + derivStep;
        const __m256i groups[3] = {
            interpolateDerivatives(d0, d1, w0, w1),            // columns 0..7
            interpolateDerivatives(d0 + 16, d1 + 16, w0, w1),  // 8..15
            interpolateDerivatives(d0 + 26, d1 + 26, w0, w1),  // 13..20
        };
        for (int c = 0; c < 2; ++c) {
            const __m128i lo = _mm256_castsi256_si128(groups[c]);
            const __m128i hi = _mm256_extracti128_si256(groups[c], 1);
            _mm256_store_si256(
                reinterpret_cast<__m256i*>(patch.derivMain[y][c]),
                _mm256_setr_m128i(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi)));
        }
        // Columns 16..19 are lanes 3..6 of the last group, column 20 its lane 7.
        const __m256i tail =
            _mm256_permutevar8x32_epi32(groups[2], _mm256_setr_epi32(3, 4, 5, 6, 7, 7, 7, 7));
        _mm256_store_si256(reinterpret_cast<__m256i*>(patch.derivTail[y]),
                           _mm256_cvtepu16_epi32(_mm256_castsi256_si128(tail)));
        _mm_store_si128(reinterpret_cast<__m128i*>(patch.derivTail20[y]),
                        _mm_cvtepu16_epi32(_mm_cvtsi32_si128(_mm256_extract_epi32(groups[2], 7))));

        for (int c = 0; c < 3; ++c) {
            const __m256i gx = _mm256_and_si256(groups[c], lowHalf);
            const __m256i gy = _mm256_srli_epi32(groups[c], 16);
            const __m256i p[3] = {_mm256_madd_epi16(gx, gx), _mm256_madd_epi16(groups[c], gy),
                                  _mm256_madd_epi16(gy, gy)};
            for (int k = 0; k < 3; ++k) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(patch.products[y][c][k]), p[k]);
                if (c < 2) {
                    sums[k] = _mm256_add_epi32(sums[k], p[k]);
                } else {
                    tails[k] = _mm256_add_epi32(tails[k], _mm256_and_si256(p[k], tailMask));
                }
            }
        }
    }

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
    const int32_t tailSum[3] = {sumLanes(tails[0]), sumLanes(tails[1]), sumLanes(tails[2])};
    const bool tailExact[3] = {tailSum[0] <= kExactSum, tailSum[0] <= 2 * kExactSum - tailSum[2],
                               tailSum[2] <= kExactSum};
    float* out[3] = {&a11, &a12, &a22};
    for (int k = 0; k < 3; ++k) {
        float lanes[4];
        if (exact[k]) {
            for (int l = 0; l < 4; ++l) {
                lanes[l] = static_cast<float>(lane[k][l]);
            }
        } else {
            __m128 acc = _mm_setzero_ps();
            for (int y = 0; y < kWin; ++y) {
                for (int c = 0; c < 2; ++c) {
                    const __m256 p = _mm256_cvtepi32_ps(_mm256_load_si256(
                        reinterpret_cast<const __m256i*>(patch.products[y][c][k])));
                    acc = _mm_add_ps(acc, _mm256_castps256_ps128(p));
                    acc = _mm_add_ps(acc, _mm256_extractf128_ps(p, 1));
                }
            }
            _mm_storeu_ps(lanes, acc);
        }
        float tail;
        if (tailExact[k]) {
            tail = static_cast<float>(tailSum[k]);
        } else {
            tail = 0.f;
            for (int y = 0; y < kWin; ++y) {
                for (int l = 3; l < 8; ++l) {
                    tail += static_cast<float>(patch.products[y][2][k][l]);
                }
            }
        }
        *out[k] = tail + reduceLanes(lanes);
    }
}

// The (value, right neighbour) pairs of one image row of the window, columns 0..15 and
// 14..21, as int16: the interpolation of a window row reads two image rows, and each image
// row serves as the lower row of one window row and the upper row of the next.
struct RowPairs {
    __m256i lo, hi;          // columns 0..3 | 8..11, and 4..7 | 12..15
    __m128i tailLo, tailHi;  // columns 14..17, and 18..21
};

JQ_AVX2 inline RowPairs rowPairs(const uint8_t* r) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)));
    const __m256i b =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 1)));
    const __m128i ta = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + 14)));
    const __m128i tb = _mm_srli_si128(ta, 2);
    return {_mm256_unpacklo_epi16(a, b), _mm256_unpackhi_epi16(a, b), _mm_unpacklo_epi16(ta, tb),
            _mm_unpackhi_epi16(ta, tb)};
}

// Integer sums of one mismatch pass: the group terms per lane of the reference's two
// accumulators, the column 16..20 terms with x in even and y in odd lanes, and the sums of
// their magnitudes. When keepTerms is set the terms are also stored for a replay.
struct PassSums {
    __m256i main, mainMagnitude, tail, tailMagnitude;
};

template <bool keepTerms>
JQ_AVX2 inline PassSums mismatchPass(const uint8_t* src, ptrdiff_t step, __m256i w0, __m256i w1,
                                     Patch& patch) {
    const __m128i w0h = _mm256_castsi256_si128(w0);
    const __m128i w1h = _mm256_castsi256_si128(w1);
    const __m256i round = _mm256_set1_epi32(1 << (kWBits - 5 - 1));
    const __m128i roundh = _mm256_castsi256_si128(round);
    // d0 d4 d0 d4 d1 d5 d1 d5 | d2 d6 d2 d6 d3 d7 d3 d7 from eight differences d0..d7.
    const __m256i pairOrder =
        _mm256_setr_epi8(0, 1, 8, 9, 0, 1, 8, 9, 2, 3, 10, 11, 2, 3, 10, 11, 4, 5, 12, 13, 4, 5, 12,
                         13, 6, 7, 14, 15, 6, 7, 14, 15);
    // Differences of columns 16..19 (lanes 2..5 of columns 14..21), each repeated.
    const __m256i tailOrder = _mm256_setr_epi8(4, 5, 4, 5, 4, 5, 4, 5, 6, 7, 6, 7, 6, 7, 6, 7, 8, 9,
                                               8, 9, 8, 9, 8, 9, 10, 11, 10, 11, 10, 11, 10, 11);
    const __m128i column20 =
        _mm_setr_epi8(12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13, 12, 13);

    PassSums sums{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                  _mm256_setzero_si256()};
    RowPairs upper = rowPairs(src);
    for (int y = 0; y < kWin; ++y) {
        const RowPairs lower = rowPairs(src + (y + 1) * step);
        __m256i lo =
            _mm256_add_epi32(_mm256_madd_epi16(upper.lo, w0), _mm256_madd_epi16(lower.lo, w1));
        __m256i hi =
            _mm256_add_epi32(_mm256_madd_epi16(upper.hi, w0), _mm256_madd_epi16(lower.hi, w1));
        lo = _mm256_srai_epi32(_mm256_add_epi32(lo, round), kWBits - 5);
        hi = _mm256_srai_epi32(_mm256_add_epi32(hi, round), kWBits - 5);
        const __m256i diff = _mm256_sub_epi16(
            _mm256_packs_epi32(lo, hi),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.valueMain[y])));
        const __m256i t0 = _mm256_madd_epi16(
            _mm256_shuffle_epi8(_mm256_permute2x128_si256(diff, diff, 0x00), pairOrder),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.derivMain[y][0])));
        const __m256i t1 = _mm256_madd_epi16(
            _mm256_shuffle_epi8(_mm256_permute2x128_si256(diff, diff, 0x11), pairOrder),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.derivMain[y][1])));
        sums.main = _mm256_add_epi32(sums.main, _mm256_add_epi32(t0, t1));
        sums.mainMagnitude = _mm256_add_epi32(
            sums.mainMagnitude, _mm256_add_epi32(_mm256_abs_epi32(t0), _mm256_abs_epi32(t1)));

        __m128i tlo =
            _mm_add_epi32(_mm_madd_epi16(upper.tailLo, w0h), _mm_madd_epi16(lower.tailLo, w1h));
        __m128i thi =
            _mm_add_epi32(_mm_madd_epi16(upper.tailHi, w0h), _mm_madd_epi16(lower.tailHi, w1h));
        tlo = _mm_srai_epi32(_mm_add_epi32(tlo, roundh), kWBits - 5);
        thi = _mm_srai_epi32(_mm_add_epi32(thi, roundh), kWBits - 5);
        const __m128i tailDiff =
            _mm_sub_epi16(_mm_packs_epi32(tlo, thi),
                          _mm_load_si128(reinterpret_cast<const __m128i*>(patch.valueTail[y])));
        const __m256i t2 = _mm256_madd_epi16(
            _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(tailDiff), tailOrder),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(patch.derivTail[y])));
        const __m256i t3 = _mm256_zextsi128_si256(
            _mm_madd_epi16(_mm_shuffle_epi8(tailDiff, column20),
                           _mm_load_si128(reinterpret_cast<const __m128i*>(patch.derivTail20[y]))));
        sums.tail = _mm256_add_epi32(sums.tail, _mm256_add_epi32(t2, t3));
        sums.tailMagnitude = _mm256_add_epi32(
            sums.tailMagnitude, _mm256_add_epi32(_mm256_abs_epi32(t2), _mm256_abs_epi32(t3)));
        if (keepTerms) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(patch.mainTerms[y][0]), t0);
            _mm256_store_si256(reinterpret_cast<__m256i*>(patch.mainTerms[y][1]), t1);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(patch.tailTerms[y]), t2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(patch.tailTerms[y] + 8),
                             _mm256_castsi256_si128(t3));
        }
        upper = lower;
    }
    return sums;
}

// One iteration's mismatch vector (ib1, ib2) between the patch and the next image's window
// at (ix, iy) with weights w, exactly as the reference forms it.
//
// A term is at most 2 x 8160 x 4080 in magnitude (two products of a value difference and a
// derivative), so the magnitudes of the 42 terms of a group lane, or the 105 of a column
// chain, add up to less than 2^32 and are summed as unsigned 32-bit integers.
JQ_AVX2 void mismatch(const cv::Mat& image, int ix, int iy, const Weights& w, Patch& patch,
                      float& ib1, float& ib2) {
    const __m256i w0 = _mm256_set1_epi32(weightPair(w.w00, w.w01));
    const __m256i w1 = _mm256_set1_epi32(weightPair(w.w10, w.w11));
    const ptrdiff_t step = static_cast<ptrdiff_t>(image.step);
    const uint8_t* src = image.data + iy * step + ix;

    const PassSums sums = mismatchPass<false>(src, step, w0, w1, patch);
    const __m256i limit = _mm256_set1_epi32(kExactSum);
    const bool mainExact = _mm256_movemask_epi8(_mm256_cmpeq_epi32(
                               _mm256_max_epu32(sums.mainMagnitude, limit), limit)) == -1;
    alignas(32) uint32_t tailMagnitude[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(tailMagnitude), sums.tailMagnitude);
    bool tailExact[2];
    for (int k = 0; k < 2; ++k) {
        tailExact[k] =
            tailMagnitude[k] + tailMagnitude[k + 2] + tailMagnitude[k + 4] + tailMagnitude[k + 6] <=
            static_cast<uint32_t>(kExactSum);
    }
    if (!mainExact || !tailExact[0] || !tailExact[1]) {
        // Some sum could round: the terms are formed again, kept, and added in order.
        mismatchPass<true>(src, step, w0, w1, patch);
    }

    // Lanes 0..3 are the reference's first accumulator, 4..7 its second; each lane holds 42
    // terms, added row by row, the first group of a row before the second.
    __m256 lanes;
    if (mainExact) {
        lanes = _mm256_cvtepi32_ps(sums.main);
    } else {
        lanes = _mm256_setzero_ps();
        for (int y = 0; y < kWin; ++y) {
            for (int c = 0; c < 2; ++c) {
                lanes = _mm256_add_ps(
                    lanes, _mm256_cvtepi32_ps(_mm256_load_si256(
                               reinterpret_cast<const __m256i*>(patch.mainTerms[y][c]))));
            }
        }
    }
    alignas(32) float l[8];
    _mm256_store_ps(l, lanes);
    const float a0 = l[0] + l[4], a1 = l[1] + l[5], a2 = l[2] + l[6], a3 = l[3] + l[7];

    // Column 16..20 terms: the x chain and the y chain, 105 terms each, row by row.
    alignas(32) int32_t s[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums.tail);
    float tail[2];
    for (int k = 0; k < 2; ++k) {
        if (tailExact[k]) {
            tail[k] = static_cast<float>(s[k] + s[k + 2] + s[k + 4] + s[k + 6]);
        } else {
            float acc = 0.f;
            for (int y = 0; y < kWin; ++y) {
                for (int col = 0; col < 5; ++col) {
                    acc += static_cast<float>(patch.tailTerms[y][2 * col + k]);
                }
            }
            tail[k] = acc;
        }
    }
    ib1 = tail[0] + (a0 + a2);
    ib2 = tail[1] + (a1 + a3);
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

JQ_AVX2 void trackLevel(const cv::Mat& image, const cv::Mat& deriv, const cv::Mat& next,
                        const cv::Point2f* prevPoints, cv::Point2f* nextPoints, uint8_t* status,
                        size_t count, int level, int maxLevel, Patch& patch) {
    const cv::Point2f halfWin((kWin - 1) * 0.5f, (kWin - 1) * 0.5f);
    const float levelScale = static_cast<float>(1. / (1 << level));
    const float minEigenvalue = static_cast<float>(kMinEigenvalue);
    const double epsilon = kEpsilon * kEpsilon;

    for (size_t i = 0; i < count; ++i) {
        cv::Point2f prevPt = prevPoints[i] * levelScale;
        cv::Point2f nextPt = level == maxLevel ? prevPt : nextPoints[i] * 2.f;
        nextPoints[i] = nextPt;

        prevPt -= halfWin;
        const int px = cvFloor(prevPt.x);
        const int py = cvFloor(prevPt.y);
        if (px < -kWin || px >= deriv.cols || py < -kWin || py >= deriv.rows) {
            if (level == 0) {
                status[i] = 0;
            }
            continue;
        }

        float iA11, iA12, iA22;
        extractPatch(
            image, deriv, px, py,
            bilinearWeights(prevPt.x - static_cast<float>(px), prevPt.y - static_cast<float>(py)),
            patch, iA11, iA12, iA22);
        const float A11 = iA11 * kFltScale;
        const float A12 = iA12 * kFltScale;
        const float A22 = iA22 * kFltScale;
        float D = A11 * A22 - A12 * A12;
        const float minEig = (A22 + A11 - std::sqrt((A11 - A22) * (A11 - A22) + 4.f * A12 * A12)) /
                             static_cast<float>(2 * kWin * kWin);
        if (minEig < minEigenvalue || D < FLT_EPSILON) {
            if (level == 0) {
                status[i] = 0;
            }
            continue;
        }
        D = 1.f / D;

        nextPt -= halfWin;
        cv::Point2f prevDelta;
        for (int j = 0; j < kMaxIterations; ++j) {
            const int nx = cvFloor(nextPt.x);
            const int ny = cvFloor(nextPt.y);
            if (nx < -kWin || nx >= next.cols || ny < -kWin || ny >= next.rows) {
                if (level == 0) {
                    status[i] = 0;
                }
                break;
            }
            float ib1, ib2;
            mismatch(next, nx, ny,
                     bilinearWeights(nextPt.x - static_cast<float>(nx),
                                     nextPt.y - static_cast<float>(ny)),
                     patch, ib1, ib2);
            const float b1 = ib1 * kFltScale;
            const float b2 = ib2 * kFltScale;
            const cv::Point2f delta((A12 * b2 - A22 * b1) * D, (A12 * b1 - A11 * b2) * D);
            nextPt += delta;
            nextPoints[i] = nextPt + halfWin;
            if (delta.ddot(delta) <= epsilon) {
                break;
            }
            if (j > 0 && std::abs(delta.x + prevDelta.x) < 0.01 &&
                std::abs(delta.y + prevDelta.y) < 0.01) {
                nextPoints[i] -= delta * 0.5f;
                break;
            }
            prevDelta = delta;
        }

        if (level == 0 && status[i]) {
            // A point whose final window lies outside the image is lost.
            const cv::Point2f last = nextPoints[i] - halfWin;
            const int lx = cvFloor(last.x);
            const int ly = cvFloor(last.y);
            if (lx < -kWin || lx >= next.cols || ly < -kWin || ly >= next.rows) {
                status[i] = 0;
            }
        }
    }
}

bool processorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

bool trackFeaturesFast(const std::vector<cv::Mat>& prevPyramid,
                       const std::vector<cv::Mat>& nextPyramid,
                       const std::vector<cv::Point2f>& prevPoints,
                       std::vector<cv::Point2f>& nextPoints, std::vector<uint8_t>& status) {
    static const bool avx2 = processorHasAvx2();
    const int prevLevels = pyramidLevels(prevPyramid);
    const int nextLevels = pyramidLevels(nextPyramid);
    if (!avx2 || prevLevels < 0 || nextLevels < 0) {
        return false;
    }
    const int maxLevel = std::min(kTrackLevels, std::min(prevLevels, nextLevels));
    for (int level = 0; level <= maxLevel; ++level) {
        if (prevPyramid[2 * level].size() != nextPyramid[2 * level].size()) {
            return false;
        }
    }

    nextPoints.resize(prevPoints.size());
    status.assign(prevPoints.size(), 1);
    if (prevPoints.empty()) {
        return true;
    }
    // The patch is a few kilobytes: kept per thread rather than allocated per call.
    static thread_local Patch patch;
    for (int level = maxLevel; level >= 0; --level) {
        trackLevel(prevPyramid[2 * level], prevPyramid[2 * level + 1], nextPyramid[2 * level],
                   prevPoints.data(), nextPoints.data(), status.data(), prevPoints.size(), level,
                   maxLevel, patch);
    }
    return true;
}

namespace {

// Runs both trackers on a scene with strong and weak texture, a shift, points near and
// beyond the borders, and compares every bit of their results.
bool fastTrackerMatchesReference() {
    cv::Mat noise(120, 160, CV_8UC1);
    cv::RNG rng(0x51ab1e);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat previous;
    cv::GaussianBlur(noise, previous, cv::Size(0, 0), 1.5);
    previous(cv::Rect(20, 20, 40, 30)).setTo(250);
    previous(cv::Rect(90, 60, 30, 40)).setTo(5);
    cv::Mat next;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 0.999, 0.02, 1.7, -0.02, 0.999, -2.3);
    cv::warpAffine(previous, next, shift, previous.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT_101);

    std::vector<cv::Point2f> points;
    for (float y = -12.f; y < 135.f; y += 7.3f) {
        for (float x = -12.f; x < 175.f; x += 6.1f) {
            points.emplace_back(x, y);
        }
    }
    std::vector<cv::Mat> prevPyramid, nextPyramid;
    buildTrackingPyramid(previous, prevPyramid);
    buildTrackingPyramid(next, nextPyramid);

    std::vector<cv::Point2f> fastPoints, referencePoints;
    std::vector<uint8_t> fastStatus, referenceStatus;
    std::vector<float> error;
    if (!trackFeaturesFast(prevPyramid, nextPyramid, points, fastPoints, fastStatus)) {
        return false;
    }
    trackFeaturesReference(prevPyramid, nextPyramid, points, referencePoints, referenceStatus,
                           error);
    return fastStatus == referenceStatus && fastPoints.size() == referencePoints.size() &&
           std::memcmp(fastPoints.data(), referencePoints.data(),
                       fastPoints.size() * sizeof(cv::Point2f)) == 0;
}

}  // namespace

bool fastTrackerInUse() {
    static const bool inUse = fastTrackerMatchesReference();
    return inUse;
}

#else

bool trackFeaturesFast(const std::vector<cv::Mat>&, const std::vector<cv::Mat>&,
                       const std::vector<cv::Point2f>&, std::vector<cv::Point2f>&,
                       std::vector<uint8_t>&) {
    return false;
}

bool fastTrackerInUse() {
    return false;
}

#endif

void trackFeatures(const std::vector<cv::Mat>& prevPyramid, const std::vector<cv::Mat>& nextPyramid,
                   const std::vector<cv::Point2f>& prevPoints, std::vector<cv::Point2f>& nextPoints,
                   std::vector<uint8_t>& status, std::vector<float>& error) {
    if (fastTrackerInUse() &&
        trackFeaturesFast(prevPyramid, nextPyramid, prevPoints, nextPoints, status)) {
        return;
    }
    trackFeaturesReference(prevPyramid, nextPyramid, prevPoints, nextPoints, status, error);
}

}  // namespace quell
}  // namespace qv
