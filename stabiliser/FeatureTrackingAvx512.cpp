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

JQ_AVX512 inline __m512i dotAdd(__m512i sum, __m512i a, __m512i b) {
    return _mm512_dpwssd_epi32(sum, a, b);
}

JQ_AVX512 inline __m256i dotAdd(__m256i sum, __m256i a, __m256i b) {
    return _mm256_dpwssd_epi32(sum, a, b);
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

// One word permute per layout, for two rows: index 2c picks the x value of column c of upper,
// 16 + 2c that of its column 8 + c, and the same plus 32 those of lower; one more picks the
// y value.
JQ_AVX512 inline void derivativePairs(__m512i upper, __m512i lower, __m512i& dx, __m512i& dy) {
    const __m512i xIndex = _mm512_set_epi16(                             //
        62, 54, 60, 52, 58, 50, 56, 48, 46, 38, 44, 36, 42, 34, 40, 32,  //
        30, 22, 28, 20, 26, 18, 24, 16, 14, 6, 12, 4, 10, 2, 8, 0);
    const __m512i yIndex = _mm512_add_epi16(xIndex, _mm512_set1_epi16(1));
    dx = _mm512_permutex2var_epi16(upper, xIndex, lower);
    dy = _mm512_permutex2var_epi16(upper, yIndex, lower);
}

// From columns 13..20 of two rows, one per 256-bit half, the tail pairs of each row in its
// 128-bit half of the result. Index 2k picks the x value of column 13 + k of the first row,
// 16 + 2k that of the second; the mask clears columns 14, 15 and 21 and the upper half.
JQ_AVX512 inline void tailDerivativePairs(__m512i last, __m256i& tx, __m256i& ty) {
    const __m512i xIndex = _mm512_set_epi16(             //
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
        0, 24, 30, 22, 28, 16, 26, 16, 0, 8, 14, 6, 12, 0, 10, 0);
    const __m512i yIndex = _mm512_add_epi16(xIndex, _mm512_set1_epi16(1));
    constexpr __mmask32 kColumns = 0x7a7a;
    tx = _mm512_maskz_extracti64x4_epi64(kAllQwords,
                                         _mm512_maskz_permutexvar_epi16(kColumns, xIndex, last), 0);
    ty = _mm512_maskz_extracti64x4_epi64(kAllQwords,
                                         _mm512_maskz_permutexvar_epi16(kColumns, yIndex, last), 0);
}

}  // namespace
}  // namespace quell
}  // namespace qv

#define JQ_TRACK_TARGET JQ_AVX512

#endif

#define JQ_TRACK_ENTRY trackFeaturesAvx512
#include "FeatureTrackingKernel.h"
