// 512-bit row kernels of the affine warp for one- and two-byte pixels, a group of 32
// destination pixels at a time; called only where the processor has AVX-512 (F, BW, VL, VNNI
// and VBMI). A group whose pixels' neighbourhoods lie side by side (a shift with at most a
// slight turn) takes its rows' (left, right) byte pairs with one byte permute of a masked load;
// the other groups go the 256-bit kernels' way.
#include <algorithm>
#include <cstring>

#include "AffineWarpKernels.h"
#include "SimdDispatch.h"

namespace qv {
namespace quell {

#if JQ_HAVE_AVX2

namespace {

// GCC 12 writes some unmasked 512-bit operations as merges into an undefined register and then
// warns that it may be used uninitialised; their zero-masked forms with every lane kept are the
// same instructions.
constexpr __mmask32 kAllWords = 0xffffffffu;
constexpr __mmask16 kAllDwords = 0xffff;
constexpr __mmask64 kAllBytes = ~0ull;
constexpr __mmask8 kAllQwords = 0xff;

// What a group shares (see the 256-bit kernels' GroupHead): the whole source position of its
// first pixel, the upper of the rows its neighbourhoods start on, and the pixels' fractions and
// row choice.
struct Group {
    __m512i fx;        // 16-bit fractions across, pixel order
    __m512i fy;        // and down
    __m512i below;     // 1 in the lanes of pixels whose top row is the upper row + 1, else 0
    __mmask32 lower;   // the same as a mask
    const uint8_t* p;  // source byte of the first pixel's neighbourhood, upper row
    bool twoRows;
};

struct Row {
    const uint8_t* src;
    ptrdiff_t step;
    int srcWidth;
    int srcHeight;
    uint8_t* dst;
    int32_t rowX;
    int32_t rowY;
    const int32_t* columnX;
    const int32_t* columnY;
    const int16_t* coarseX;
    const int16_t* fineX;
    const int16_t* coarseY;
    const int16_t* fineY;
};

inline bool rowSumsExact(const WarpRowJob& job) {
    const int last = job.width - 1;
    for (int64_t sum :
         {int64_t{job.rowX} + job.columnX[0], int64_t{job.rowX} + job.columnX[last],
          int64_t{job.rowY} + job.columnY[0], int64_t{job.rowY} + job.columnY[last]}) {
        if (sum != static_cast<int32_t>(sum)) {
            return false;
        }
    }
    return true;
}

// Positions (1/32 pixels) of the group's 32 pixels relative to its head, from the column
// tables (see the 256-bit kernels' relativePositions).
JQ_AVX512 inline __m512i relativePositions(const int16_t* coarse, const int16_t* fine, __m512i rest,
                                           int32_t offset, int x) {
    const __m512i carries = _mm512_maskz_srli_epi16(
        kAllWords, _mm512_add_epi16(_mm512_loadu_si512(fine + x), rest), kWarpFracBits);
    return _mm512_add_epi16(_mm512_add_epi16(_mm512_loadu_si512(coarse + x), carries),
                            _mm512_set1_epi16(static_cast<int16_t>(offset)));
}

// The group at x (a multiple of kWarpGroup) of pixels of cn bytes; false where its pixels are
// laid out otherwise or its neighbourhoods leave the source.
JQ_AVX512 inline bool groupAt(const Row& row, __m512i restX, __m512i restY, int x, int cn,
                              Group& g) {
    const int shift = kWarpCoordBits - kWarpFracBits;
    const int32_t mask = (1 << kWarpFracBits) - 1;
    const int32_t px = warpWrapAdd(row.rowX, row.columnX[x]) >> shift;
    const int32_t py = warpWrapAdd(row.rowY, row.columnY[x]) >> shift;
    const int sx = px >> kWarpFracBits;
    const int syFirst = py >> kWarpFracBits;
    const int syLast =
        (warpWrapAdd(row.rowY, row.columnY[x + kWarpGroup - 1]) >> shift) >> kWarpFracBits;
    const int upper = std::min(syFirst, syLast);
    g.twoRows = syFirst != syLast;
    // Columns sx .. sx + 32, rows upper .. upper + 1 (or + 2): the loads read no more.
    if (sx < 0 || sx > row.srcWidth - kWarpGroup - 1 || upper < 0 ||
        upper > row.srcHeight - (g.twoRows ? 3 : 2)) {
        return false;
    }
    const int32_t carryX = ((row.rowX & mask) + row.fineX[x]) >> kWarpFracBits;
    const int32_t carryY = ((row.rowY & mask) + row.fineY[x]) >> kWarpFracBits;
    const __m512i relX =
        relativePositions(row.coarseX, row.fineX, restX, px - carryX - (sx << kWarpFracBits), x);
    const __m512i relY =
        relativePositions(row.coarseY, row.fineY, restY, py - carryY - (upper << kWarpFracBits), x);
    const __m512i steps =
        _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                         12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i below = _mm512_maskz_srai_epi16(kAllWords, relY, kWarpFracBits);
    const __mmask32 laid =
        _mm512_cmpeq_epi16_mask(_mm512_maskz_srai_epi16(kAllWords, relX, kWarpFracBits), steps) &
        _mm512_cmple_epu16_mask(below, _mm512_set1_epi16(1));
    if (laid != kAllWords) {
        return false;
    }
    const __m512i fraction = _mm512_set1_epi16(static_cast<int16_t>(mask));
    g.fx = _mm512_and_si512(relX, fraction);
    g.fy = _mm512_and_si512(relY, fraction);
    g.below = below;
    g.lower = _mm512_test_epi16_mask(below, below);
    g.p = row.src + upper * row.step + static_cast<ptrdiff_t>(sx) * cn;
    return true;
}

// (32 - f, f) of 16-bit fractions as a byte pair per lane, for the byte multiply-adds.
JQ_AVX512 inline __m512i byteWeights(__m512i f) {
    return _mm512_or_si512(_mm512_sub_epi16(_mm512_set1_epi16(1 << kWarpFracBits), f),
                           _mm512_maskz_slli_epi16(kAllWords, f, 8));
}

// The reference's rounding of the weighted sums: (sum + 2^9) >> 10.
JQ_AVX512 inline __m512i roundSums(__m512i sums) {
    return _mm512_maskz_srli_epi32(kAllDwords, _mm512_add_epi32(sums, _mm512_set1_epi32(1 << 9)),
                                   10);
}

// The 32 (left, right) byte pairs of a one-byte row: bytes i and i + 1 for i = 0 .. 31 of the
// 33 bytes from q, in pixel order; bytes past them are not read.
JQ_AVX512 inline __m512i grayPairs(const uint8_t* q, __m512i index) {
    return _mm512_maskz_permutexvar_epi8(kAllBytes, index,
                                         _mm512_maskz_loadu_epi8((1ull << 33) - 1, q));
}

// The blend of one group of a one-byte image: horizontal by a byte multiply-add of each row's
// pairs, vertical by a word multiply-add of the two rows' values; the pixels stay in order, so
// the 16-bit results narrow straight to the 32 destination bytes.
JQ_AVX512 inline void grayGroup(const Row& row, int x, const Group& g, __m512i index) {
    __m512i top = grayPairs(g.p, index);
    __m512i bottom = grayPairs(g.p + row.step, index);
    if (g.twoRows) {
        const __m512i third = grayPairs(g.p + 2 * row.step, index);
        top = _mm512_mask_blend_epi16(g.lower, top, bottom);
        bottom = _mm512_mask_blend_epi16(g.lower, bottom, third);
    }
    const __m512i wx = byteWeights(g.fx);
    const __m512i t = _mm512_maddubs_epi16(top, wx);
    const __m512i b = _mm512_maddubs_epi16(bottom, wx);
    const __m512i rest = _mm512_sub_epi16(_mm512_set1_epi16(1 << kWarpFracBits), g.fy);
    const __m512i low = roundSums(
        _mm512_madd_epi16(_mm512_unpacklo_epi16(t, b), _mm512_unpacklo_epi16(rest, g.fy)));
    const __m512i high = roundSums(
        _mm512_madd_epi16(_mm512_unpackhi_epi16(t, b), _mm512_unpackhi_epi16(rest, g.fy)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.dst + x),
                        _mm512_maskz_cvtepi16_epi8(kAllWords, _mm512_packs_epi32(low, high)));
}

// (32 - fy, fy) as 16-bit pairs in 32-bit lanes, each pixel's twice, in the order of the
// unpacked two-byte values: for pixels `from` .. from + 15, the lanes' first (low) and second
// (high) two pixels of each four.
JQ_AVX512 inline void pairRowWeights(__m512i fy, int from, __m512i& low, __m512i& high) {
    const __m256i half = from == 0 ? _mm512_maskz_extracti64x4_epi64(kAllQwords, fy, 0)
                                   : _mm512_maskz_extracti64x4_epi64(kAllQwords, fy, 1);
    const __m512i f = _mm512_maskz_cvtepu16_epi32(kAllDwords, half);
    const __m512i w = _mm512_or_si512(_mm512_sub_epi32(_mm512_set1_epi32(1 << kWarpFracBits), f),
                                      _mm512_maskz_slli_epi32(kAllDwords, f, 16));
    low = _mm512_maskz_permutexvar_epi32(
        kAllDwords, _mm512_set_epi32(13, 13, 12, 12, 9, 9, 8, 8, 5, 5, 4, 4, 1, 1, 0, 0), w);
    high = _mm512_maskz_permutexvar_epi32(
        kAllDwords, _mm512_set_epi32(15, 15, 14, 14, 11, 11, 10, 10, 7, 7, 6, 6, 3, 3, 2, 2), w);
}

// The blend of one group of a two-byte image: byte j of the destination takes source bytes j
// and j + 2 of both rows with its pixel j / 2's weights. Pairs of bytes 0..31 and 32..63 are
// permuted from the 66 bytes the group reads.
JQ_AVX512 inline void pairGroup(const Row& row, int x, const Group& g, __m512i indexLow,
                                __m512i indexHigh) {
    const __m512i wx = byteWeights(g.fx);
    // Each pixel's lane twice, for its two bytes.
    const __m512i duplicateLow =
        _mm512_set_epi16(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8, 7, 7, 6, 6, 5,
                         5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
    const __m512i duplicateHigh =
        _mm512_set_epi16(31, 31, 30, 30, 29, 29, 28, 28, 27, 27, 26, 26, 25, 25, 24, 24, 23, 23, 22,
                         22, 21, 21, 20, 20, 19, 19, 18, 18, 17, 17, 16, 16);
    const __m512i wxLow = _mm512_permutexvar_epi16(duplicateLow, wx);
    const __m512i wxHigh = _mm512_permutexvar_epi16(duplicateHigh, wx);
    __m512i r[3][2];
    const int rows = g.twoRows ? 3 : 2;
    for (int i = 0; i < rows; ++i) {
        const uint8_t* q = g.p + i * row.step;
        const __m512i first = _mm512_loadu_si512(q);
        const __m512i last = _mm512_maskz_loadu_epi8(3, q + 64);
        r[i][0] = _mm512_permutex2var_epi8(first, indexLow, last);
        r[i][1] = _mm512_permutex2var_epi8(first, indexHigh, last);
    }
    __m512i top[2] = {r[0][0], r[0][1]};
    __m512i bottom[2] = {r[1][0], r[1][1]};
    if (g.twoRows) {
        // The row choice of pixels 0..15 and 16..31, each pixel's lane twice.
        const __m512i twiceLow = _mm512_permutexvar_epi16(duplicateLow, g.below);
        const __m512i twiceHigh = _mm512_permutexvar_epi16(duplicateHigh, g.below);
        const __mmask32 lower[2] = {_mm512_test_epi16_mask(twiceLow, twiceLow),
                                    _mm512_test_epi16_mask(twiceHigh, twiceHigh)};
        for (int k = 0; k < 2; ++k) {
            top[k] = _mm512_mask_blend_epi16(lower[k], r[0][k], r[1][k]);
            bottom[k] = _mm512_mask_blend_epi16(lower[k], r[1][k], r[2][k]);
        }
    }
    const __m512i weights[2] = {wxLow, wxHigh};
    for (int k = 0; k < 2; ++k) {
        const __m512i t = _mm512_maddubs_epi16(top[k], weights[k]);
        const __m512i b = _mm512_maddubs_epi16(bottom[k], weights[k]);
        __m512i wyLow;
        __m512i wyHigh;
        pairRowWeights(g.fy, 16 * k, wyLow, wyHigh);
        const __m512i low = roundSums(_mm512_madd_epi16(_mm512_unpacklo_epi16(t, b), wyLow));
        const __m512i high = roundSums(_mm512_madd_epi16(_mm512_unpackhi_epi16(t, b), wyHigh));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.dst + 2 * x + 32 * k),
                            _mm512_maskz_cvtepi16_epi8(kAllWords, _mm512_packs_epi32(low, high)));
    }
}

// The byte permutes of the pairs: (i, i + step) for the bytes i of a group's destination.
JQ_AVX512 inline __m512i pairIndex(int first, int step) {
    alignas(64) uint8_t index[64];
    for (int j = 0; j < 32; ++j) {
        index[2 * j] = static_cast<uint8_t>(first + j);
        index[2 * j + 1] = static_cast<uint8_t>(first + j + step);
    }
    return _mm512_load_si512(index);
}

// Runs the groups of a row that lie side by side through `group`, the others and the tail the
// 256-bit way.
template <typename Group32, typename Span>
JQ_AVX512 inline void warpRow(const WarpRowJob& job, Group32 group, Span span, int cn) {
    const int groups = job.width / kWarpGroup;
    if (job.coarseX == nullptr || !rowSumsExact(job)) {
        span(job, 0, job.width);
        return;
    }
    const Row row{job.src,   job.srcStep, job.srcWidth, job.srcHeight, job.dst,
                  job.rowX,  job.rowY,    job.columnX,  job.columnY,   job.coarseX,
                  job.fineX, job.coarseY, job.fineY};
    const int16_t mask = (1 << kWarpFracBits) - 1;
    const __m512i restX = _mm512_set1_epi16(static_cast<int16_t>(job.rowX & mask));
    const __m512i restY = _mm512_set1_epi16(static_cast<int16_t>(job.rowY & mask));
    uint16_t others[32768 / kWarpGroup];
    int count = 0;
    for (int i = 0; i < groups; ++i) {
        Group g;
        if (groupAt(row, restX, restY, i * kWarpGroup, cn, g)) {
            group(row, i * kWarpGroup, g);
        } else {
            others[count++] = static_cast<uint16_t>(i);
        }
    }
    for (int i = 0; i < count; ++i) {
        span(job, others[i] * kWarpGroup, others[i] * kWarpGroup + kWarpGroup);
    }
    span(job, groups * kWarpGroup, job.width);
}

struct GrayGroup {
    __m512i index;
    JQ_AVX512 void operator()(const Row& row, int x, const Group& g) const {
        grayGroup(row, x, g, index);
    }
};

struct PairGroup {
    __m512i indexLow;
    __m512i indexHigh;
    JQ_AVX512 void operator()(const Row& row, int x, const Group& g) const {
        pairGroup(row, x, g, indexLow, indexHigh);
    }
};

}  // namespace

JQ_AVX512 void warpRowGrayAvx512(const WarpRowJob& job) {
    warpRow(job, GrayGroup{pairIndex(0, 1)}, warpSpanGrayAvx2, 1);
}

JQ_AVX512 void warpRowPairAvx512(const WarpRowJob& job) {
    warpRow(job, PairGroup{pairIndex(0, 2), pairIndex(32, 2)}, warpSpanPairAvx2, 2);
}

#else

void warpRowGrayAvx512(const WarpRowJob& job) {
    warpRowGrayScalar(job);
}

void warpRowPairAvx512(const WarpRowJob& job) {
    warpRowPairScalar(job);
}

#endif

}  // namespace quell
}  // namespace qv
