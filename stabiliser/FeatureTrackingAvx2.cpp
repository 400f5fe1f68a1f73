// The tracker's kernel (FeatureTrackingKernel.h) for processors with AVX2: each
// multiply-accumulate is a _mm256_madd_epi16 and an add, and an image row is read where its
// pairs are formed.
#include "SimdDispatch.h"

#include <cstdint>

#if JQ_HAVE_AVX2

namespace qv {
namespace quell {
namespace {

JQ_AVX2 inline __m256i dotAdd(__m256i sum, __m256i a, __m256i b) {
    return _mm256_add_epi32(sum, _mm256_madd_epi16(a, b));
}

JQ_AVX2 inline __m128i dotAdd(__m128i sum, __m128i a, __m128i b) {
    return _mm_add_epi32(sum, _mm_madd_epi16(a, b));
}

using RowBytes = const uint8_t*;

inline RowBytes loadRow(const uint8_t* row) {
    return row;
}

struct RowPairs {
    __m256i lo, hi;
};

// Reads bytes 0..16.
JQ_AVX2 inline RowPairs rowPairs(RowBytes r) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r)));
    const __m256i b =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 1)));
    return {_mm256_unpacklo_epi16(a, b), _mm256_unpackhi_epi16(a, b)};
}

// Reads bytes 14..21 of each row.
JQ_AVX2 inline void tailRowPairs(RowBytes first, RowBytes second, __m256i& lo, __m256i& hi) {
    const __m128i bytes =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(first + 14)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(second + 14)));
    const __m256i a = _mm256_cvtepu8_epi16(bytes);
    const __m256i b = _mm256_srli_si256(a, 2);
    lo = _mm256_unpacklo_epi16(a, b);
    hi = _mm256_unpackhi_epi16(a, b);
}

// Columns 0..3 | 8..11 of two rows of one 32-bit value per column in the low 16 bits, paired
// with columns 4..7 | 12..15 in the high 16 bits.
JQ_AVX2 inline __m256i pairGroups(__m256i first, __m256i second) {
    const __m256i low = _mm256_permute2x128_si256(first, second, 0x20);
    const __m256i high = _mm256_permute2x128_si256(first, second, 0x31);
    return _mm256_or_si256(low, _mm256_slli_epi32(high, 16));
}

JQ_AVX2 inline void derivativePairs(__m256i first, __m256i second, __m256i& dx, __m256i& dy) {
    const __m256i lowHalf = _mm256_set1_epi32(0xffff);
    dx = pairGroups(_mm256_and_si256(first, lowHalf), _mm256_and_si256(second, lowHalf));
    dy = pairGroups(_mm256_srli_epi32(first, 16), _mm256_srli_epi32(second, 16));
}

// Columns 16..20 of a group of columns 13..20 (one 32-bit value per column, in the low 16
// bits) as the tail pairs.
JQ_AVX2 inline __m128i tailPairs(__m256i group) {
    const __m256i low =
        _mm256_permutevar8x32_epi32(group, _mm256_setr_epi32(0, 0, 3, 4, 0, 0, 0, 0));
    const __m256i high =
        _mm256_permutevar8x32_epi32(group, _mm256_setr_epi32(5, 6, 7, 0, 0, 0, 0, 0));
    const __m128i lowMask = _mm_setr_epi32(0, 0, -1, -1);
    const __m128i highMask = _mm_setr_epi32(-1, -1, -1, 0);
    return _mm_or_si128(_mm_and_si128(_mm256_castsi256_si128(low), lowMask),
                        _mm_slli_epi32(_mm_and_si128(_mm256_castsi256_si128(high), highMask), 16));
}

JQ_AVX2 inline void tailDerivativePairs(__m256i last, __m128i& tx, __m128i& ty) {
    tx = tailPairs(_mm256_and_si256(last, _mm256_set1_epi32(0xffff)));
    ty = tailPairs(_mm256_srli_epi32(last, 16));
}

}  // namespace
}  // namespace quell
}  // namespace qv

#define JQ_TRACK_TARGET JQ_AVX2

#endif

#define JQ_TRACK_ENTRY trackFeaturesAvx2
#include "FeatureTrackingKernel.h"
