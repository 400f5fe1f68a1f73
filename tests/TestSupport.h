#pragma once

// Small helpers that several test programs share.
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Frame.h"
#include "Probe.h"

namespace qv {
namespace quell {

/// The four characters of a pixel format code, for test names and traces.
inline std::string fourccName(Fourcc f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        s += static_cast<char>((static_cast<uint32_t>(f) >> (8 * i)) & 0xFF);
    }
    return s;
}

/// Seeded uniform noise of the given size and type, blurred by a Gaussian of `sigma` and
/// stretched to the full byte range: a deterministic texture that correlates and tracks well.
inline cv::Mat blurredNoise(int rows, int cols, int type, uint64_t seed, double sigma) {
    cv::Mat noise(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), sigma);
    cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
    return noise;
}

/// A smooth random gray scene that repeats every `tile` pixels both ways, so that a pan never
/// runs out of it: seeded noise tiled three by three, blurred, and its middle tile kept.
inline cv::Mat periodicScene(int tile, uint64_t seed, double sigma) {
    cv::RNG rng(seed);
    cv::Mat noise(tile, tile, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat big;
    cv::repeat(noise, 3, 3, big);
    cv::GaussianBlur(big, big, cv::Size(0, 0), sigma);
    cv::Mat scene = big(cv::Rect(tile, tile, tile, tile)).clone();
    cv::normalize(scene, scene, 0, 255, cv::NORM_MINMAX);
    return scene;
}

/// Calls the whole-pixel translation of src's format; false for a format that has none.
inline bool translateByFormat(const Frame& src, Frame& dst, int32_t dx, int32_t dy) {
    using P = JitterquellOpenCvProbe;
    switch (src.fourcc) {
        case GRAY:
            P::translateGray(src, dst, dx, dy);
            return true;
        case RGB24:
        case BGR24:
        case YUV24:
            P::translatePacked24(src, dst, dx, dy);
            return true;
        case YUYV:
        case UYVY:
            P::translatePacked422(src, dst, dx, dy);
            return true;
        case NV12:
        case NV21:
            P::translateSemiPlanar(src, dst, dx, dy);
            return true;
        case YU12:
        case YV12:
            P::translatePlanar420(src, dst, dx, dy);
            return true;
        default:
            return false;
    }
}

}  // namespace quell
}  // namespace qv
