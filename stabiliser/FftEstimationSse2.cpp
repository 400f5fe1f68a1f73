// The SSE2 kernels of the type-0 estimator.
#include "FftEstimation.h"
#include "SimdDispatch.h"

namespace qv {
namespace quell {

#if JQ_HAVE_SSE2

size_t crossMultiplySse2(const float* current, const float* previous, float* cross, size_t count) {
    // Two values at a time, the same products, sums and differences: a = pRe x (cRe, cIm),
    // b = pIm x (cIm, cRe); real part a0 + b0, imaginary part a1 - b1.
    size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128 c = _mm_loadu_ps(current + 2 * k);
        const __m128 p = _mm_loadu_ps(previous + 2 * k);
        const __m128 pRe = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 0, 0));
        const __m128 pIm = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 1, 1));
        const __m128 cSwapped = _mm_shuffle_ps(c, c, _MM_SHUFFLE(2, 3, 0, 1));
        const __m128 a = _mm_mul_ps(pRe, c);
        const __m128 b = _mm_mul_ps(pIm, cSwapped);
        // (sum0, sum2, difference1, difference3), then back into place.
        const __m128 parts =
            _mm_shuffle_ps(_mm_add_ps(a, b), _mm_sub_ps(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_ps(cross + 2 * k, _mm_shuffle_ps(parts, parts, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return k;
}

size_t largestOfFoursSse2(const float* values, size_t count, float& best) {
    // Per lane, max(v, acc) keeps acc unless v > acc, as the scan does.
    __m128 lanes = _mm_setzero_ps();
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        lanes = _mm_max_ps(_mm_loadu_ps(values + i), lanes);
    }
    float lane[4];
    _mm_storeu_ps(lane, lanes);
    for (float v : lane) {
        if (v > best) {
            best = v;
        }
    }
    return i;
}

size_t firstEqualOfFoursSse2(const float* values, size_t count, float target) {
    const __m128 wanted = _mm_set1_ps(target);
    for (size_t k = 0; k + 4 <= count; k += 4) {
        const int equal = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + k), wanted));
        if (equal != 0) {
            return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(equal)));
        }
    }
    return count;
}

#else

size_t crossMultiplySse2(const float*, const float*, float*, size_t) {
    return 0;
}

size_t largestOfFoursSse2(const float*, size_t, float&) {
    return 0;
}

size_t firstEqualOfFoursSse2(const float*, size_t count, float) {
    return count;
}

#endif

}  // namespace quell
}  // namespace qv
