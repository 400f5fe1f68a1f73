#pragma once

// Pictures for the view tests: a shaky clip in every raw format, and pictures held plane by
// plane in buffers of their own with padded rows, the padding filled with a sentinel.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Frame.h"
#include "FrameFormat.h"
#include "FrameView.h"

namespace qv {
namespace quell {

/// Every raw format.
const Fourcc kRawFormats[] = {GRAY, RGB24, BGR24, YUV24, YUYV, UYVY, NV12, NV21, YU12, YV12};

/// A textured Y, U, V scene seen through a camera that shakes, drifts and turns a little:
/// `count` pictures of width x height, Y, U, V per pixel.
inline std::vector<cv::Mat> shakyClip(int width, int height, int count, uint64_t seed,
                                      double shake = 3.0, double turn = 0.02) {
    const int margin = 40;
    cv::RNG rng(seed);
    cv::Mat world(height + 2 * margin, width + 2 * margin, CV_8UC3);
    rng.fill(world, cv::RNG::UNIFORM, cv::Scalar(0, 40, 40), cv::Scalar(256, 216, 216));
    cv::GaussianBlur(world, world, cv::Size(0, 0), 1.8);
    cv::normalize(world.reshape(1), world.reshape(1), 0, 255, cv::NORM_MINMAX);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        const double x = margin + 0.3 * i + rng.uniform(-shake, shake);
        const double y = margin - 0.2 * i + rng.uniform(-shake, shake);
        const double angle = turn * std::sin(0.7 * i) + rng.uniform(-turn / 4, turn / 4);
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const double cx = width / 2.0;
        const double cy = height / 2.0;
        const cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, x + cx - c * cx + s * cy, s, c,
                           y + cy - s * cx - c * cy);
        cv::Mat frame;
        cv::warpAffine(world, frame, m, cv::Size(width, height),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
        frames.push_back(frame);
    }
    return frames;
}

/// One picture (Y, U, V per pixel) in a raw format, in a frame of its exact size: luma where
/// the format has luma, chroma sampled at the even columns (and rows for 4:2:0). Bytes the
/// format leaves without a meaning (the last chroma byte of an odd-width NV12 row) take the
/// next U value.
inline Frame toRawFormat(const cv::Mat& yuv, Fourcc fourcc) {
    const uint32_t w = static_cast<uint32_t>(yuv.cols);
    const uint32_t h = static_cast<uint32_t>(yuv.rows);
    Frame f(w, h, fourcc);
    const FrameLayout layout = frameLayout(fourcc, w, h);
    auto at = [&](uint32_t x, uint32_t y, int k) {
        return yuv.ptr(static_cast<int>(std::min(y, h - 1)))[3 * std::min(x, w - 1) + k];
    };
    uint8_t* p0 = f.data + layout.planes[0].offset;
    switch (fourcc) {
        case YUV24:
            for (uint32_t y = 0; y < h; ++y) {
                std::memcpy(p0 + size_t{y} * w * 3, yuv.ptr(static_cast<int>(y)), size_t{w} * 3);
            }
            return f;
        case RGB24:
        case BGR24: {
            cv::Mat colour;
            cv::cvtColor(yuv, colour, fourcc == RGB24 ? cv::COLOR_YUV2RGB : cv::COLOR_YUV2BGR);
            for (uint32_t y = 0; y < h; ++y) {
                std::memcpy(p0 + size_t{y} * w * 3, colour.ptr(static_cast<int>(y)), size_t{w} * 3);
            }
            return f;
        }
        case YUYV:
        case UYVY: {
            const int lumaAt = fourcc == YUYV ? 0 : 1;
            for (uint32_t y = 0; y < h; ++y) {
                uint8_t* row = p0 + size_t{y} * w * 2;
                for (uint32_t x = 0; x < w; ++x) {
                    row[2 * x + lumaAt] = at(x, y, 0);
                    row[2 * x + 1 - lumaAt] = at(x & ~1u, y, (x & 1) != 0 ? 2 : 1);
                }
            }
            return f;
        }
        default:
            break;
    }
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            p0[size_t{y} * w + x] = at(x, y, 0);
        }
    }
    if (fourcc == NV12 || fourcc == NV21) {
        const PlaneLayout& c = layout.planes[1];
        const int first = fourcc == NV12 ? 1 : 2;
        for (uint32_t y = 0; y < c.rows; ++y) {
            uint8_t* row = f.data + c.offset + size_t{y} * c.rowBytes;
            for (uint32_t b = 0; b < c.rowBytes; ++b) {
                row[b] = at(b & ~1u, 2 * y, (b & 1) == 0 ? first : 3 - first);
            }
        }
    } else if (fourcc == YU12 || fourcc == YV12) {
        for (int i = 1; i < 3; ++i) {
            const PlaneLayout& c = layout.planes[i];
            const int channel = (fourcc == YU12) == (i == 1) ? 1 : 2;
            for (uint32_t y = 0; y < c.rows; ++y) {
                uint8_t* row = f.data + c.offset + size_t{y} * c.rowBytes;
                for (uint32_t x = 0; x < c.rowBytes; ++x) {
                    row[x] = at(2 * x, 2 * y, channel);
                }
            }
        }
    }
    return f;
}

/// A picture held plane by plane, each plane in a buffer of its own whose rows lie `stride`
/// bytes apart: exactly (rows - 1) * stride + row bytes long, so that a read or write past the
/// last row shows under the address sanitizer. The padding holds a sentinel.
class PaddedPicture {
public:
    PaddedPicture(Fourcc fourcc, uint32_t width, uint32_t height, const size_t extra[3],
                  uint8_t sentinel)
        : fourcc_(fourcc), width_(width), height_(height), sentinel_(sentinel) {
        layout_ = frameLayout(fourcc, width, height);
        for (int i = 0; i < layout_.planeCount; ++i) {
            const PlaneLayout& p = layout_.planes[i];
            strides_[i] = p.rowBytes + extra[i];
            const size_t length = p.rows == 0 ? 0 : (p.rows - 1) * strides_[i] + p.rowBytes;
            // One byte more for planes without bytes, so that their pointer is not null.
            planes_[i].assign(length == 0 ? 1 : length, sentinel);
        }
    }

    /// Copies the picture of a frame of the same format and size into the planes.
    void fill(const Frame& frame) {
        for (int i = 0; i < layout_.planeCount; ++i) {
            const PlaneLayout& p = layout_.planes[i];
            for (uint32_t y = 0; y < p.rows; ++y) {
                std::memcpy(planes_[i].data() + y * strides_[i],
                            frame.data + p.offset + size_t{y} * p.rowBytes, p.rowBytes);
            }
        }
    }

    /// Sets every picture byte (not the padding) to value.
    void fillPicture(uint8_t value) {
        for (int i = 0; i < layout_.planeCount; ++i) {
            const PlaneLayout& p = layout_.planes[i];
            for (uint32_t y = 0; y < p.rows; ++y) {
                std::memset(planes_[i].data() + y * strides_[i], value, p.rowBytes);
            }
        }
    }

    /// Sets every picture byte to seeded noise.
    void fillNoise(uint64_t seed) {
        cv::RNG rng(seed);
        for (int i = 0; i < layout_.planeCount; ++i) {
            const PlaneLayout& p = layout_.planes[i];
            for (uint32_t y = 0; y < p.rows; ++y) {
                for (uint32_t x = 0; x < p.rowBytes; ++x) {
                    planes_[i][y * strides_[i] + x] = static_cast<uint8_t>(rng.uniform(0, 256));
                }
            }
        }
    }

    FrameView view() {
        FrameView v;
        v.width = width_;
        v.height = height_;
        v.fourcc = fourcc_;
        for (int i = 0; i < layout_.planeCount; ++i) {
            v.planes[i] = planes_[i].data();
            v.strides[i] = strides_[i];
        }
        return v;
    }

    /// The picture, packed into a frame.
    Frame packed() const {
        Frame f(width_, height_, fourcc_);
        for (int i = 0; i < layout_.planeCount; ++i) {
            const PlaneLayout& p = layout_.planes[i];
            for (uint32_t y = 0; y < p.rows; ++y) {
                std::memcpy(f.data + p.offset + size_t{y} * p.rowBytes,
                            planes_[i].data() + y * strides_[i], p.rowBytes);
            }
        }
        return f;
    }

    /// Index of the first picture byte (plane by plane, in tight order) that differs from the
    /// frame's, or -1.
    int64_t firstDifference(const Frame& frame) const {
        int64_t index = 0;
        for (int i = 0; i < layout_.planeCount; ++i) {
            const PlaneLayout& p = layout_.planes[i];
            for (uint32_t y = 0; y < p.rows; ++y) {
                const uint8_t* mine = planes_[i].data() + y * strides_[i];
                const uint8_t* theirs = frame.data + p.offset + size_t{y} * p.rowBytes;
                for (uint32_t x = 0; x < p.rowBytes; ++x, ++index) {
                    if (mine[x] != theirs[x]) {
                        return index;
                    }
                }
            }
        }
        return -1;
    }

    /// True when every padding byte still holds the sentinel.
    bool paddingIntact() const {
        for (int i = 0; i < layout_.planeCount; ++i) {
            const PlaneLayout& p = layout_.planes[i];
            for (uint32_t y = 0; y + 1 < p.rows; ++y) {
                for (size_t x = p.rowBytes; x < strides_[i]; ++x) {
                    if (planes_[i][y * strides_[i] + x] != sentinel_) {
                        return false;
                    }
                }
            }
        }
        return true;
    }

private:
    Fourcc fourcc_;
    uint32_t width_;
    uint32_t height_;
    uint8_t sentinel_;
    FrameLayout layout_;
    size_t strides_[3]{};
    std::vector<uint8_t> planes_[3];
};

}  // namespace quell
}  // namespace qv
