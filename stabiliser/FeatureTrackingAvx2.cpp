// The tracker's kernel (FeatureTrackingKernel.h) for processors with AVX2: each
// multiply-accumulate is a _mm256_madd_epi16 and an add, and an image row is read where its
// pairs are formed.
#include "SimdDispatch.h"

#include <cstdint>

#if JQ_HAVE_AVX2

namespace qv {
namespace quell {
namespace {

constexpr bool kFusedDotAdd = false;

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

}  // namespace
}  // namespace quell
}  // namespace qv

#define JQ_TRACK_TARGET JQ_AVX2

#endif

#define JQ_TRACK_ENTRY trackFeaturesAvx2
#include "FeatureTrackingKernel.h"
