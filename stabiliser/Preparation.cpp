// Frame preparation: processing size, working images and the luma processing image.
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"

namespace qv {
namespace quell {

namespace {

// The Y byte of every packed Y, U, V pixel: bytes 0, 3, 6, ... of src.
void takeEveryThirdByte(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = src[3 * i];
    }
}

// One-dimensional Hann weights over `length` samples, computed in double and stored as
// float. A single sample cannot be spread over a period (the divisor would be 0, giving
// NaN): it keeps its full weight, as a one-sample window conventionally does.
std::vector<float> hannWeights(int32_t length) {
    std::vector<float> weights(static_cast<size_t>(length));
    if (length == 1) {
        weights[0] = 1.0f;
        return weights;
    }
    const double divisor = static_cast<double>(length - 1);
    for (int32_t i = 0; i < length; ++i) {
        weights[static_cast<size_t>(i)] =
            static_cast<float>(0.5 * (1.0 - std::cos(static_cast<double>(i) * 6.283186 / divisor)));
    }
    return weights;
}

// Luma of a packed colour or 4:2:2 picture: converted as it is on the direct path, reduced
// with nearest-neighbour sampling before the conversion otherwise.
void packedToGray(const cv::Mat& header, cv::Mat& colorWork, cv::Mat& gray, int code, bool direct) {
    if (direct) {
        cv::cvtColor(header, gray, code, 0);
        return;
    }
    cv::resize(header, colorWork, gray.size(), 0, 0, cv::INTER_NEAREST);
    cv::cvtColor(colorWork, gray, code, 0);
}

}  // namespace

void JitterquellOpenCv::prepareFrame(const Frame& source) {
    // Processing size and scale. Type 0 squeezes the picture to an N x N square for the
    // FFT, with N chosen by the reduced height only.
    const uint32_t factor = static_cast<uint32_t>(cycleParams.scaleFactor);
    int32_t newWidth = 0;
    int32_t newHeight = 0;
    if (cycleParams.type == TYPE_2D_FFT) {
        const int32_t n = static_cast<int32_t>(source.height / factor) < 512 ? 256 : 512;
        newWidth = n;
        newHeight = n;
        scaleX = static_cast<double>(source.width) / static_cast<double>(n);
        scaleY = static_cast<double>(source.height) / static_cast<double>(n);
    } else {
        newWidth = static_cast<int32_t>(source.width / factor);
        newHeight = static_cast<int32_t>(source.height / factor);
        scaleX = static_cast<double>(cycleParams.scaleFactor);
        scaleY = static_cast<double>(cycleParams.scaleFactor);
    }

    const size_t count = static_cast<size_t>(newWidth) * static_cast<size_t>(newHeight);
    if (newWidth != procWidth || newHeight != procHeight) {
        // Every working image and array is re-created at the new size; the motion history
        // belongs to the old size and is cleared.
        procWidth = newWidth;
        procHeight = newHeight;
        cornerResponse.reset();
        cornerResponse.reset(new uint16_t[count]);
        blockSums.reset();
        blockSums.reset(new uint16_t[count]);
        for (cv::Mat& gray : grayFrames) {
            gray.release();
            gray = cv::Mat::zeros(procHeight, procWidth, CV_8UC1);
        }
        colorWork.release();
        colorWork = cv::Mat::zeros(procHeight, procWidth, CV_8UC3);
        curIndex = 0;
        for (cv::Mat& spectrum : spectra) {
            spectrum.release();
            spectrum = cv::Mat::zeros(procHeight, procWidth, CV_32FC2);
        }
        windowed.release();
        windowed = cv::Mat::zeros(procHeight, procWidth, CV_32FC1);
        hannWindow.release();
        hannWindow = cv::Mat::zeros(procHeight, procWidth, CV_32FC1);
        crossSpectrum.release();
        crossSpectrum = cv::Mat::zeros(procHeight, procWidth, CV_32FC2);
        correlation.release();
        correlation = cv::Mat::zeros(procHeight, procWidth, CV_32FC1);

        const std::vector<float> rowWeights = hannWeights(procHeight);
        const std::vector<float> colWeights = hannWeights(procWidth);
        float* window = hannWindow.ptr<float>();
        for (int32_t r = 0; r < procHeight; ++r) {
            float* row = window + static_cast<size_t>(r) * static_cast<size_t>(procWidth);
            const float rowWeight = rowWeights[static_cast<size_t>(r)];
            for (int32_t c = 0; c < procWidth; ++c) {
                row[c] = rowWeight * colWeights[static_cast<size_t>(c)];
            }
        }

        resetState();
    }

    // Luma extraction into the gray frame that curIndex names. The source is only wrapped,
    // never copied, where OpenCV reads it.
    cv::Mat& gray = grayFrames[curIndex];
    const bool direct = cycleParams.scaleFactor == 1 && cycleParams.type != TYPE_2D_FFT;
    const int rows = static_cast<int>(source.height);
    const int cols = static_cast<int>(source.width);
    switch (source.fourcc) {
        case NV12:
        case NV21:
        case YU12:
        case YV12:
        case GRAY:
            // The luma plane comes first in all of these.
            if (direct) {
                std::memcpy(gray.data, source.data, count);
            } else {
                cv::resize(cv::Mat(rows, cols, CV_8UC1, source.data), gray, gray.size(), 0, 0,
                           cv::INTER_NEAREST);
            }
            break;
        case RGB24:
            packedToGray(cv::Mat(rows, cols, CV_8UC3, source.data), colorWork, gray,
                         cv::COLOR_RGB2GRAY, direct);
            break;
        case BGR24:
            packedToGray(cv::Mat(rows, cols, CV_8UC3, source.data), colorWork, gray,
                         cv::COLOR_BGR2GRAY, direct);
            break;
        case YUYV:
            packedToGray(cv::Mat(rows, cols, CV_8UC2, source.data), colorWork, gray,
                         cv::COLOR_YUV2GRAY_YUYV, direct);
            break;
        case UYVY:
            packedToGray(cv::Mat(rows, cols, CV_8UC2, source.data), colorWork, gray,
                         cv::COLOR_YUV2GRAY_UYVY, direct);
            break;
        case YUV24:
            if (direct) {
                takeEveryThirdByte(source.data, gray.data, count);
            } else {
                cv::resize(cv::Mat(rows, cols, CV_8UC3, source.data), colorWork, gray.size(), 0, 0,
                           cv::INTER_NEAREST);
                takeEveryThirdByte(colorWork.data, gray.data, count);
            }
            break;
        default:
            // Compressed and unknown formats have no luma to extract: the frames prepared
            // before stay current.
            return;
    }
    curIndex = 1 - curIndex;
}

}  // namespace quell
}  // namespace qv
