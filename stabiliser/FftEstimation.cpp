// Motion estimation of type 0: FFT cross-correlation of two Hann-windowed frames.
// The SSE2 kernels are in FftEstimationSse2.cpp.
#include <cmath>
#include <cstddef>

#include <opencv2/core.hpp>

#include "FftEstimation.h"
#include "JitterquellOpenCv.h"
#include "SimdDispatch.h"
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
    if (simdLevel() != SimdLevel::Scalar) {
        k = crossMultiplySse2(current, previous, cross, count);
    }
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
    const bool sse2 = simdLevel() != SimdLevel::Scalar;
    if (sse2) {
        i = largestOfFoursSse2(values, count, best);
    }
    for (; i < count; ++i) {
        if (values[i] > best) {
            best = values[i];
        }
    }
    if (!(best > 0.0f)) {
        return count;
    }
    size_t k = 0;
    if (sse2) {
        k = firstEqualOfFoursSse2(values, count, best);
        if (k < count) {
            return k;
        }
        k = count & ~size_t{3};
    }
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
