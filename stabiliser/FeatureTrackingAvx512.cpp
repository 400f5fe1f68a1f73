// The tracker's kernel (FeatureTrackingKernel.h) for processors with AVX-512 (F, BW, VL,
// VNNI and VBMI), with JQ_TRACK_WIDE_ROWS: window rows are taken four at a time, two per
// 512-bit register for columns 0..15 and four for the tail, and the patch's derivatives
// sixteen columns at a time. Each multiply-accumulate is one VPDPWSSD. Image rows are loaded
// two to a register with masks that stop at the window's last byte, and their pairs are taken
// from there by byte permutes that also widen the bytes. The compiler has 32 vector registers
// where AVX2 has 16.
#include "SimdDispatch.h"

#include <cstdint>

#if JQ_HAVE_AVX2

#define JQ_TRACK_WIDE_ROWS 1

namespace qv {
namespace quell {
namespace {

constexpr bool kFusedDotAdd = true;

JQ_AVX512 inline __m512i dotAdd(__m512i sum, __m512i a, __m512i b) {
    return _mm512_dpwssd_epi32(sum, a, b);
}

JQ_AVX512 inline __m256i dotAdd(__m256i sum, __m256i a, __m256i b) {
    return _mm256_dpwssd_epi32(sum, a, b);
}

JQ_AVX512 inline __m128i dotAdd(__m128i sum, __m128i a, __m128i b) {
    return _mm_dpwssd_epi32(sum, a, b);
}

// GCC 12 writes the unmasked 512-bit shifts, broadcasts and half extracts as merges into an
// undefined register, and then warns that it may be used uninitialised. Their zero-masked
// forms with every lane kept are the same instructions, so the 512-bit code uses those.
constexpr __mmask16 kAllDwords = 0xffff;
constexpr __mmask8 kAllQwords = 0xff;

// Two image rows in one register: bytes 0..21 of upper in bytes 0..21, those of lower in
// bytes 32..53; the other bytes are 0. Masked-off bytes are not read, so the second load,
// which starts 32 bytes before lower (within the row above it), touches only lower's 22.
using RowTable = __m512i;

JQ_AVX512 inline RowTable loadRowTable(const uint8_t* upper, const uint8_t* lower) {
    constexpr __mmask64 kRow = 0x3fffff;
    const __m512i first = _mm512_maskz_loadu_epi8(kRow, upper);
    return _mm512_mask_loadu_epi8(first, kRow << 32, lower - 32);
}

// Keeps the even bytes of a permute, which pick the columns, and clears the odd ones: each
// picked byte becomes a 16-bit lane.
constexpr __mmask64 kWiden = 0x5555555555555555;

// Index i picks byte i of the upper row, 32 + i byte i of the lower row.
JQ_AVX512 inline void rowPairs(RowTable table, __m512i& lo, __m512i& hi) {
    const __m512i loIndex = _mm512_set_epi8(                     //
        0, 44, 0, 43, 0, 43, 0, 42, 0, 42, 0, 41, 0, 41, 0, 40,  //
        0, 36, 0, 35, 0, 35, 0, 34, 0, 34, 0, 33, 0, 33, 0, 32,  //
        0, 12, 0, 11, 0, 11, 0, 10, 0, 10, 0, 9, 0, 9, 0, 8,     //
        0, 4, 0, 3, 0, 3, 0, 2, 0, 2, 0, 1, 0, 1, 0, 0);
    const __m512i hiIndex = _mm512_add_epi8(loIndex, _mm512_set1_epi16(4));
    lo = _mm512_maskz_permutexvar_epi8(kWiden, loIndex, table);
    hi = _mm512_maskz_permutexvar_epi8(kWiden, hiIndex, table);
}

// Index 64 + i picks byte i of second. Byte 22 of each row is 0 (see loadRowTable): the
// neighbour of column 21.
JQ_AVX512 inline void tailRowPairs(RowTable first, RowTable second, __m512i& lo, __m512i& hi) {
    const __m512i loIndex = _mm512_set_epi8(                             //
        0, 114, 0, 113, 0, 113, 0, 112, 0, 112, 0, 111, 0, 111, 0, 110,  //
        0, 82, 0, 81, 0, 81, 0, 80, 0, 80, 0, 79, 0, 79, 0, 78,          //
        0, 50, 0, 49, 0, 49, 0, 48, 0, 48, 0, 47, 0, 47, 0, 46,          //
        0, 18, 0, 17, 0, 17, 0, 16, 0, 16, 0, 15, 0, 15, 0, 14);
    const __m512i hiIndex = _mm512_add_epi8(loIndex, _mm512_set1_epi16(4));
    lo = _mm512_maskz_permutex2var_epi8(kWiden, first, loIndex, second);
    hi = _mm512_maskz_permutex2var_epi8(kWiden, first, hiIndex, second);
}

// One word permute per layout, from columns 0..15. Index 2c picks the x value of column c,
// 16 + 2c that of column 8 + c; one more picks the y value. Only the low half of each permute
// is kept, so the upper indices do not matter.
JQ_AVX512 inline void derivativePairs(__m512i columns, __m256i& dx, __m256i& dy) {
    const __m512i xIndex = _mm512_castsi256_si512(
        _mm256_setr_epi16(0, 8, 2, 10, 4, 12, 6, 14, 16, 24, 18, 26, 20, 28, 22, 30));
    const __m512i yIndex = _mm512_add_epi16(xIndex, _mm512_set1_epi16(1));
    dx = _mm512_maskz_extracti64x4_epi64(kAllQwords, _mm512_permutexvar_epi16(xIndex, columns), 0);
    dy = _mm512_maskz_extracti64x4_epi64(kAllQwords, _mm512_permutexvar_epi16(yIndex, columns), 0);
}

// Index 2k picks the x value of column 13 + k; the mask clears columns 14, 15 and 21 and the
// upper half.
JQ_AVX512 inline void tailDerivativePairs(__m256i last, __m128i& tx, __m128i& ty) {
    const __m256i xIndex = _mm256_setr_epi16(0, 10, 0, 12, 6, 14, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i yIndex = _mm256_add_epi16(xIndex, _mm256_set1_epi16(1));
    constexpr __mmask16 kColumns = 0x7a;
    tx = _mm256_castsi256_si128(_mm256_maskz_permutexvar_epi16(kColumns, xIndex, last));
    ty = _mm256_castsi256_si128(_mm256_maskz_permutexvar_epi16(kColumns, yIndex, last));
}

}  // namespace
}  // namespace quell
}  // namespace qv

#define JQ_TRACK_TARGET JQ_AVX512

#endif

#define JQ_TRACK_ENTRY trackFeaturesAvx512
#include "FeatureTrackingKernel.h"
