// Frame preparation: processing size, working images and the luma processing image. The
// SSE2 and SSSE3 kernels are in PreparationSse2.cpp.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "FeatureTracking.h"
#include "FrameFormat.h"
#include "FramePlanes.h"
#include "JitterquellOpenCv.h"
#include "Preparation.h"
#include "SimdDispatch.h"

namespace qv {
namespace quell {

namespace {

// The Y byte of every packed Y, U, V pixel: bytes 0, 3, 6, ... of src.
void takeEveryThirdByteScalar(const uint8_t* src, uint8_t* dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        dst[i] = src[3 * i];
    }
}

void takeEveryThirdByte(const uint8_t* src, uint8_t* dst, size_t count) {
    size_t done = 0;
    if (simdSsse3()) {
        done = takeEveryThirdByteSsse3(src, dst, count);
    }
    takeEveryThirdByteScalar(src + 3 * done, dst + done, count - done);
}

// Positions of the nearest-neighbour reduction of `from` samples to `to`, as cv::resize with
// INTER_NEAREST computes them: floor(i / (to / from)) in double, clamped to the last sample.
void nearestPositions(int32_t from, int32_t to, int32_t* positions) {
    const double inverse = 1.0 / (static_cast<double>(to) / static_cast<double>(from));
    for (int32_t i = 0; i < to; ++i) {
        positions[i] = std::min(static_cast<int32_t>(std::floor(i * inverse)), from - 1);
    }
}

// True when the reduction takes every second source column, starting with the first (a
// scale factor of 2): the rows can then be sampled with vector shuffles.
bool everySecondColumn(const int32_t* cols, int32_t width) {
    for (int32_t x = 0; x < width; ++x) {
        if (cols[x] != 2 * x) {
            return false;
        }
    }
    return true;
}

// Asks for the source row that the next processing row samples while this one is worked
// on: the sampled rows are spaced apart, which the hardware prefetcher does not foresee.
inline void prefetchRow(const uint8_t* src, size_t srcStep, const int32_t* rows, int32_t y,
                        int32_t height) {
    if (y + 1 < height && rows[y + 1] != rows[y]) {
        const uint8_t* next = src + static_cast<size_t>(rows[y + 1]) * srcStep;
        for (size_t offset = 0; offset < srcStep; offset += 64) {
            __builtin_prefetch(next + offset);
        }
    }
}

// Nearest-neighbour reduction of a single-channel plane (one byte a pixel) into gray.
void reducePlane(const uint8_t* src, size_t srcStep, const int32_t* rows, const int32_t* cols,
                 uint8_t* gray, int32_t width, int32_t height) {
    const bool pairs = simdLevel() != SimdLevel::Scalar && everySecondColumn(cols, width);
    for (int32_t y = 0; y < height; ++y) {
        prefetchRow(src, srcStep, rows, y, height);
        const uint8_t* in = src + static_cast<size_t>(rows[y]) * srcStep;
        uint8_t* out = gray + static_cast<size_t>(y) * static_cast<size_t>(width);
        int32_t x = 0;
        if (pairs) {
            x = static_cast<int32_t>(takeEverySecondByteSse2(in, out, static_cast<size_t>(width)));
        }
        for (; x < width; ++x) {
            out[x] = in[cols[x]];
        }
    }
}

// Nearest-neighbour reduction of a packed Y, U, V picture to its luma: the Y byte of each
// sampled pixel goes straight into gray. Only Y bytes of the picture are read.
void reduceLuma24(const uint8_t* src, size_t srcStep, const int32_t* rows, const int32_t* cols,
                  uint8_t* gray, int32_t width, int32_t height) {
    const bool pairs = simdSsse3() && everySecondColumn(cols, width);
    for (int32_t y = 0; y < height; ++y) {
        prefetchRow(src, srcStep, rows, y, height);
        const uint8_t* in = src + static_cast<size_t>(rows[y]) * srcStep;
        uint8_t* out = gray + static_cast<size_t>(y) * static_cast<size_t>(width);
        int32_t x = 0;
        if (pairs) {
            x = static_cast<int32_t>(takeEverySecondLumaSsse3(in, out, static_cast<size_t>(width)));
        }
        for (; x < width; ++x) {
            out[x] = in[3 * static_cast<size_t>(cols[x])];
        }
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
    prepareFrame(tightView(source));
}

void JitterquellOpenCv::prepareFrame(const FrameView& source) {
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

        // The tracker's pyramids and point lists are sized with the other working images, so
        // that the first tracked frame allocates nothing. The pyramids show the cleared
        // frames and are rebuilt as soon as a frame differs.
        if (cycleParams.type != TYPE_2D_FFT) {
            for (int i = 0; i < 2; ++i) {
                buildTrackingPyramid(grayFrames[i], pyramids[i]);
            }
            // The detector reserves room for the most points it can find at this size.
            const size_t most = detectFeatures(grayFrames[0].data, static_cast<uint32_t>(procWidth),
                                               static_cast<uint32_t>(procHeight))
                                    .capacity();
            trackedPoints.reserve(most);
            trackStatus.reserve(most);
            trackError.reserve(most);
            keptPrevious.reserve(most);
            keptCurrent.reserve(most);
        }
    }

    // Luma extraction into the gray frame that curIndex names. The source is only wrapped,
    // never copied, where OpenCV reads it; its rows may lie further apart than they are long.
    cv::Mat& gray = grayFrames[curIndex];
    const bool direct = cycleParams.scaleFactor == 1 && cycleParams.type != TYPE_2D_FFT;
    const int rows = static_cast<int>(source.height);
    const int cols = static_cast<int>(source.width);
    // The nearest-neighbour reductions of the luma planes and of YUV24 sample the source
    // themselves, at the positions cv::resize would take; the other formats go through
    // cv::resize.
    const bool ownReduction = !direct && source.width <= static_cast<uint32_t>(INT32_MAX) &&
                              source.height <= static_cast<uint32_t>(INT32_MAX);
    if (ownReduction) {
        nearestCols.resize(static_cast<size_t>(procWidth));
        nearestRows.resize(static_cast<size_t>(procHeight));
        nearestPositions(cols, procWidth, nearestCols.data());
        nearestPositions(rows, procHeight, nearestRows.data());
    }
    // The format's record says where its luma is: a plane of its own first in the buffer
    // (one byte a pixel), every third byte of a packed Y, U, V picture, or computed from the
    // colours by OpenCV. Compressed and unknown formats have no luma to extract: the frames
    // prepared before stay current.
    const FormatInfo* info = formatInfo(source.fourcc);
    PlaneView planes[3];
    if (info == nullptr || info->compressed || viewPlanes(source, planes) == 0 ||
        planes[0].data == nullptr) {
        return;
    }
    const PlaneView& first = planes[0];
    const bool tight = first.stride == first.rowBytes;
    if (info->lumaOffset == 0 && info->lumaStep == 1) {
        if (direct && tight) {
            std::memcpy(gray.data, first.data, count);
        } else if (direct) {
            for (int32_t y = 0; y < procHeight; ++y) {
                std::memcpy(gray.ptr(y), first.row(static_cast<size_t>(y)),
                            static_cast<size_t>(procWidth));
            }
        } else if (ownReduction) {
            reducePlane(first.data, first.stride, nearestRows.data(), nearestCols.data(), gray.data,
                        procWidth, procHeight);
        } else {
            cv::resize(cv::Mat(rows, cols, CV_8UC1, first.data, first.stride), gray, gray.size(), 0,
                       0, cv::INTER_NEAREST);
        }
    } else if (info->lumaOffset == 0 && info->lumaStep == 3) {
        if (direct && tight) {
            takeEveryThirdByte(first.data, gray.data, count);
        } else if (direct) {
            for (int32_t y = 0; y < procHeight; ++y) {
                takeEveryThirdByte(first.row(static_cast<size_t>(y)), gray.ptr(y),
                                   static_cast<size_t>(procWidth));
            }
        } else if (ownReduction) {
            // The reduced colour picture would only be read for its Y bytes: they are
            // sampled straight from the source instead, with the same positions.
            reduceLuma24(first.data, first.stride, nearestRows.data(), nearestCols.data(),
                         gray.data, procWidth, procHeight);
        } else {
            cv::resize(cv::Mat(rows, cols, CV_8UC3, first.data, first.stride), colorWork,
                       gray.size(), 0, 0, cv::INTER_NEAREST);
            takeEveryThirdByte(colorWork.data, gray.data, count);
        }
    } else {
        // OpenCV's conversion of the packed picture; its pixels take bytesPerPixel bytes.
        const cv::Mat picture(rows, cols, CV_8UC(info->bytesPerPixel), first.data, first.stride);
        switch (source.fourcc) {
            case RGB24:
                packedToGray(picture, colorWork, gray, cv::COLOR_RGB2GRAY, direct);
                break;
            case BGR24:
                packedToGray(picture, colorWork, gray, cv::COLOR_BGR2GRAY, direct);
                break;
            case YUYV:
                packedToGray(picture, colorWork, gray, cv::COLOR_YUV2GRAY_YUYV, direct);
                break;
            case UYVY:
                packedToGray(picture, colorWork, gray, cv::COLOR_YUV2GRAY_UYVY, direct);
                break;
            default:
                return;
        }
    }
    curIndex = 1 - curIndex;
}

}  // namespace quell
}  // namespace qv
