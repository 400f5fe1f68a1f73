// Motion estimation of type 0: FFT cross-correlation of two Hann-windowed frames.
#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <opencv2/core.hpp>

#include "JitterquellOpenCv.h"
#include "StabiliserInternal.h"

namespace qv {
namespace quell {

namespace {

// Centres the pixels around 0 and tapers them towards the borders, so that the picture's
// edges do not dominate the circular correlation.
void applyWindow(const uint8_t* pixels, const float* window, float* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = (static_cast<float>(pixels[i]) / 255.0f - 0.5f) * window[i];
    }
}

// cross = current x conj(previous) for interleaved complex values; not normalised, so the
// result is a plain cross-correlation.
void crossMultiply(const float* current, const float* previous, float* cross, size_t count) {
    size_t k = 0;
#if defined(__SSE2__)
    // Two values at a time, the same products, sums and differences: a = pRe x (cRe, cIm),
    // b = pIm x (cIm, cRe); real part a0 + b0, imaginary part a1 - b1.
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
#endif
    for (; k < count; ++k) {
        const float cRe = current[2 * k];
        const float cIm = current[2 * k + 1];
        const float pRe = previous[2 * k];
        const float pIm = previous[2 * k + 1];
        cross[2 * k] = pRe * cRe + pIm * cIm;
        cross[2 * k + 1] = pRe * cIm - pIm * cRe;
    }
}

// Index of the value a scan from a best of 0 keeps as the first strict maximum (a value
// replaces the best only when greater, so NaN never does); count when none exceeds 0.
// The largest value is found first, then its first position: that value's first
// occurrence is exactly what the scan keeps.
size_t firstStrictMaximum(const float* values, size_t count) {
    float best = 0.0f;
    size_t i = 0;
#if defined(__SSE2__)
    // Per lane, max(v, acc) keeps acc unless v > acc, as the scan does.
    __m128 lanes = _mm_setzero_ps();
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
#endif
    for (; i < count; ++i) {
        if (values[i] > best) {
            best = values[i];
        }
    }
    if (!(best > 0.0f)) {
        return count;
    }
    size_t k = 0;
#if defined(__SSE2__)
    const __m128 target = _mm_set1_ps(best);
    for (; k + 4 <= count; k += 4) {
        const int equal = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + k), target));
        if (equal != 0) {
            return k + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(equal)));
        }
    }
#endif
    for (; k < count; ++k) {
        if (values[k] == best) {
            return k;
        }
    }
    return count;
}

// Peak position in [0, size) as a signed shift in [-size / 2, size / 2).
int32_t wrapShift(int32_t position, int32_t size) {
    const int32_t half = size / 2;
    return ((size + (position - half) % size) % size) - half;
}

}  // namespace

void JitterquellOpenCv::estimateFft() {
    const int32_t current = 1 - curIndex;
    const size_t count = static_cast<size_t>(procWidth) * static_cast<size_t>(procHeight);

    // Every output has the size and type of the image made for it at the size change, so
    // OpenCV writes into the existing buffers.
    applyWindow(grayFrames[current].ptr<uint8_t>(), hannWindow.ptr<float>(), windowed.ptr<float>(),
                count);
    cv::dft(windowed, spectra[current], cv::DFT_COMPLEX_OUTPUT, 0);
    crossMultiply(spectra[current].ptr<float>(), spectra[curIndex].ptr<float>(),
                  crossSpectrum.ptr<float>(), count);
    cv::idft(crossSpectrum, correlation, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, 0);

    // First strict maximum in row-major order; a NaN never compares greater.
    const float* surface = correlation.ptr<float>();
    const size_t bestIndex = firstStrictMaximum(surface, count);
    const float best = bestIndex < count ? surface[bestIndex] : 0.0f;
    const int32_t bestRow = bestIndex < count ? static_cast<int32_t>(bestIndex / procWidth) : 0;
    const int32_t bestCol = bestIndex < count ? static_cast<int32_t>(bestIndex % procWidth) : 0;

    instantA = 0.0;
    if (best < 0.001f) {
        // Too weak a correlation to be a motion (a flat picture, or no previous spectrum).
        instantX = 0.0;
        instantY = 0.0;
        return;
    }
    const int32_t shiftX = wrapShift(bestCol, procWidth);
    const int32_t shiftY = wrapShift(bestRow, procHeight);
    instantX = clampToLimit(static_cast<double>(shiftX) * scaleX,
                            static_cast<double>(cycleParams.xOffsetLimit));
    instantY = clampToLimit(static_cast<double>(shiftY) * scaleY,
                            static_cast<double>(cycleParams.yOffsetLimit));
}

}  // namespace quell
}  // namespace qv
