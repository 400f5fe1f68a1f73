// The SSE2 and SSSE3 kernels of frame preparation.
#include "Preparation.h"
#include "SimdDispatch.h"

namespace qv {
namespace quell {

#if JQ_HAVE_SSE2

// Sixteen Y bytes from 48 source bytes: one byte shuffle of each 16-byte third, merged.
JQ_SSSE3 size_t takeEveryThirdByteSsse3(const uint8_t* src, uint8_t* dst, size_t count) {
    const __m128i fromA = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i fromB =
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
    const __m128i fromC =
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const uint8_t* in = src + 3 * i;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
        const __m128i y =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, fromA), _mm_shuffle_epi8(b, fromB)),
                         _mm_shuffle_epi8(c, fromC));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), y);
    }
    return i;
}

// out[x] = in[2 x] for x < count, sixteen at a time; reads in[0 .. 2 count - 1] only.
size_t takeEverySecondByteSse2(const uint8_t* in, uint8_t* out, size_t count) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * x + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    }
    return x;
}

namespace {

// Shuffle masks that take the Y byte of every second 3-byte pixel of 96 source bytes (six
// vectors): luma[i] places the Y bytes of source vector i into the luma vector; 0x80 leaves a
// byte empty.
struct PairMasks {
    uint8_t luma[6][16];
    PairMasks() {
        for (int i = 0; i < 6; ++i) {
            for (int j = 0; j < 16; ++j) {
                const int from = 6 * j;
                luma[i][j] = static_cast<uint8_t>(from / 16 == i ? from % 16 : 0x80);
            }
        }
    }
};

}  // namespace

// The Y byte of every second Y, U, V pixel of in into luma, sixteen pixels at a time; reads
// in[0 .. 6 count - 1] only. Returns the pixels done.
JQ_SSSE3 size_t takeEverySecondLumaSsse3(const uint8_t* in, uint8_t* luma, size_t count) {
    static const PairMasks masks;
    __m128i lumaMask[6];
    for (int i = 0; i < 6; ++i) {
        lumaMask[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks.luma[i]));
    }
    size_t x = 0;
    for (; x + 16 <= count; x += 16) {
        __m128i y = _mm_setzero_si128();
        for (int i = 0; i < 6; ++i) {
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 6 * x + 16 * i));
            y = _mm_or_si128(y, _mm_shuffle_epi8(v, lumaMask[i]));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x), y);
    }
    return x;
}

#else

size_t takeEveryThirdByteSsse3(const uint8_t*, uint8_t*, size_t) {
    return 0;
}

size_t takeEverySecondByteSse2(const uint8_t*, uint8_t*, size_t) {
    return 0;
}

size_t takeEverySecondLumaSsse3(const uint8_t*, uint8_t*, size_t) {
    return 0;
}

#endif

}  // namespace quell
}  // namespace qv
