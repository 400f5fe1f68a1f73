// Motion estimation of type 0: FFT cross-correlation of two Hann-windowed frames.
#include <cmath>

#include <opencv2/core.hpp>

#include "JitterquellOpenCv.h"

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
    for (size_t k = 0; k < count; ++k) {
        const float cRe = current[2 * k];
        const float cIm = current[2 * k + 1];
        const float pRe = previous[2 * k];
        const float pIm = previous[2 * k + 1];
        cross[2 * k] = pRe * cRe + pIm * cIm;
        cross[2 * k + 1] = pRe * cIm - pIm * cRe;
    }
}

// Peak position in [0, size) as a signed shift in [-size / 2, size / 2).
int32_t wrapShift(int32_t position, int32_t size) {
    const int32_t half = size / 2;
    return ((size + (position - half) % size) % size) - half;
}

double limitMotion(double value, int32_t limit) {
    const double bound = static_cast<double>(limit);
    if (std::fabs(value) > bound) {
        return value > 0.0 ? bound : -bound;
    }
    return value;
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
    float best = 0.0f;
    int32_t bestRow = 0;
    int32_t bestCol = 0;
    const float* surface = correlation.ptr<float>();
    for (int32_t row = 0; row < procHeight; ++row) {
        const float* line = surface + static_cast<size_t>(row) * static_cast<size_t>(procWidth);
        for (int32_t col = 0; col < procWidth; ++col) {
            if (line[col] > best) {
                best = line[col];
                bestRow = row;
                bestCol = col;
            }
        }
    }

    instantA = 0.0;
    if (best < 0.001f) {
        // Too weak a correlation to be a motion (a flat picture, or no previous spectrum).
        instantX = 0.0;
        instantY = 0.0;
        return;
    }
    const int32_t shiftX = wrapShift(bestCol, procWidth);
    const int32_t shiftY = wrapShift(bestRow, procHeight);
    instantX = limitMotion(static_cast<double>(shiftX) * scaleX, cycleParams.xOffsetLimit);
    instantY = limitMotion(static_cast<double>(shiftY) * scaleY, cycleParams.yOffsetLimit);
}

}  // namespace quell
}  // namespace qv
