#pragma once

// Shared pieces of the fuzz targets: a front-to-back reader of the fuzzer's bytes, the pixel
// formats with an independent buffer-length table, frames the way a host builds them, and a
// check that aborts with a message so that libFuzzer records the input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Frame.h"
#include "Jitterquell.h"

namespace qv {
namespace quell {
namespace fuzz {

#define JQ_FUZZ_CHECK(condition)                                                               \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

/// Reads the fuzzer's bytes from the front; past the end every read gives zeros, so any
/// input, the empty one included, is a complete program of operations.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    /// Little-endian value of sizeof(T) bytes.
    template <typename T>
    T value() {
        uint8_t raw[sizeof(T)] = {};
        for (size_t i = 0; i < sizeof(T); ++i) {
            raw[i] = byte();
        }
        T out;
        std::memcpy(&out, raw, sizeof(T));
        return out;
    }

    /// A value in [lo, hi] taken from one byte (or four when the range is wider than 256).
    int64_t range(int64_t lo, int64_t hi) {
        const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
        const uint64_t raw = span <= 256 ? byte() : value<uint32_t>();
        return lo + static_cast<int64_t>(raw % span);
    }

    bool flag() { return (byte() & 1) != 0; }

    /// Up to n bytes, fewer when the input ends.
    std::vector<uint8_t> bytes(size_t n) {
        const size_t count = std::min(n, size_ - std::min(pos_, size_));
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + count);
        pos_ += count;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_{0};
};

/// Every format of the frame container, then two codes that are none of them.
constexpr Fourcc kFormats[] = {RGB24,
                               BGR24,
                               YUV24,
                               YUYV,
                               UYVY,
                               GRAY,
                               NV12,
                               NV21,
                               YU12,
                               YV12,
                               H264,
                               HEVC,
                               JPEG,
                               static_cast<Fourcc>(0x12345678),
                               static_cast<Fourcc>(0)};
constexpr size_t kFormatCount = sizeof(kFormats) / sizeof(kFormats[0]);

inline Fourcc pickFormat(Input& in) {
    const uint8_t b = in.byte();
    // Mostly a listed code; now and then any 32-bit value.
    if (b == 255) {
        return static_cast<Fourcc>(in.value<uint32_t>());
    }
    return kFormats[b % kFormatCount];
}

enum class Family { Unknown, Raw, Compressed };

/// Buffer length of a format, computed here from the format table without the library, wide
/// enough never to overflow (saturated at INT64_MAX); -1 for a code that is no format.
inline int64_t referenceLength(uint32_t fourcc, uint32_t width, uint32_t height) {
    const unsigned __int128 w = width;
    const unsigned __int128 h = height;
    unsigned __int128 length = 0;
    switch (fourcc) {
        case RGB24:
        case BGR24:
        case YUV24:
            length = w * h * 3;
            break;
        case YUYV:
        case UYVY:
            length = w * h * 2;
            break;
        case GRAY:
            length = w * h;
            break;
        case NV12:
        case NV21:
        case YU12:
        case YV12:
            length = w * (h + h / 2);
            break;
        case H264:
        case HEVC:
        case JPEG:
            length = w * h * 4;
            break;
        default:
            return -1;
    }
    return length > INT64_MAX ? INT64_MAX : static_cast<int64_t>(length);
}

inline Family family(uint32_t fourcc) {
    switch (fourcc) {
        case H264:
        case HEVC:
        case JPEG:
            return Family::Compressed;
        default:
            return referenceLength(fourcc, 1, 1) < 0 ? Family::Unknown : Family::Raw;
    }
}

/// Buffers that a host owns and lends to frames by hand. Each has exactly the length asked
/// for, so that AddressSanitizer sees a read or write one byte past it. They outlive every
/// frame of one fuzz input (declare the pool before the frames).
class HostBuffers {
public:
    uint8_t* make(size_t length, uint8_t fill) {
        buffers_.emplace_back(new uint8_t[length]);
        std::memset(buffers_.back().get(), fill, length);
        return buffers_.back().get();
    }

private:
    std::vector<std::unique_ptr<uint8_t[]>> buffers_;
};

/// FNV-1a over n bytes.
inline uint64_t hashBytes(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

/// Fills n bytes with a blocky texture seen through a window at (shiftX, shiftY): each byte
/// is taken as the pixel byte of a row of `rowBytes` bytes with `bytesPerPixel` bytes a
/// pixel, so that two fills with different shifts show the same picture moved. Corners of
/// the blocks give the feature detector something to find.
inline void fillTexture(uint8_t* p, size_t n, uint32_t rowBytes, uint32_t bytesPerPixel,
                        int32_t shiftX, int32_t shiftY, uint32_t seed) {
    if (rowBytes == 0 || bytesPerPixel == 0) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const int64_t x = static_cast<int64_t>((i % rowBytes) / bytesPerPixel) + shiftX;
        const int64_t y = static_cast<int64_t>(i / rowBytes) + shiftY;
        uint32_t v = static_cast<uint32_t>((x >> 2) * 73856093) ^
                     static_cast<uint32_t>((y >> 2) * 19349663) ^ seed;
        v ^= v >> 13;
        v *= 0x5bd1e995u;
        v ^= v >> 15;
        p[i] = static_cast<uint8_t>(v);
    }
}

/// Bytes a pixel of the first plane, used to lay out a texture.
inline uint32_t bytesPerPixel(uint32_t fourcc) {
    switch (fourcc) {
        case RGB24:
        case BGR24:
        case YUV24:
            return 3;
        case YUYV:
        case UYVY:
            return 2;
        default:
            return 1;
    }
}

/// Field-by-field equality of two parameter records, floats by bit pattern (NaN included).
inline bool sameParams(const JitterquellParams& a, const JitterquellParams& b,
                       bool withProcessingTime = true) {
    auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    return a.scaleFactor == b.scaleFactor && a.xOffsetLimit == b.xOffsetLimit &&
           a.yOffsetLimit == b.yOffsetLimit && same(a.aOffsetLimit, b.aOffsetLimit) &&
           same(a.xFilterCoeff, b.xFilterCoeff) && same(a.yFilterCoeff, b.yFilterCoeff) &&
           same(a.aFilterCoeff, b.aFilterCoeff) && a.enable == b.enable &&
           a.transparentBorder == b.transparentBorder && a.constXOffset == b.constXOffset &&
           a.constYOffset == b.constYOffset && same(a.constAOffset, b.constAOffset) &&
           a.instantXOffset == b.instantXOffset && a.instantYOffset == b.instantYOffset &&
           same(a.instantAOffset, b.instantAOffset) && a.type == b.type &&
           same(a.reserved17, b.reserved17) && same(a.reserved18, b.reserved18) &&
           (!withProcessingTime || a.processingTimeMks == b.processingTimeMks) &&
           a.reserved20 == b.reserved20;
}

/// A float that is often one of the values the parameter ranges turn on, and otherwise any
/// bit pattern (NaN and infinities among them).
inline float pickValue(Input& in) {
    static const float kInteresting[] = {
        0.0f,          -0.0f,          0.5f,           0.9f,
        1.0f,          1.9f,           -0.5f,          -1.0f,
        2.0f,          3.0f,           8.0f,           8.7f,
        9.0f,          89.0f,          89.5f,          150.0f,
        1024.0f,       1025.0f,        -3.7f,          0.2f,
        0.001f,        1e9f,           -1e9f,          2147483520.0f,
        2147483648.0f, -2147483648.0f, -2147483904.0f, 3.4e38f,
        -3.4e38f,      INFINITY,       -INFINITY,      NAN};
    const uint8_t b = in.byte();
    constexpr size_t count = sizeof(kInteresting) / sizeof(kInteresting[0]);
    if (b < 2 * count) {
        return kInteresting[b % count];
    }
    if (b < 240) {
        return static_cast<float>(static_cast<int8_t>(in.byte()));
    }
    return in.value<float>();
}

/// A parameter record with any value in every field; bools are proper bools.
inline JitterquellParams pickRecord(Input& in) {
    JitterquellParams p;
    const bool anyBits = in.flag();
    auto i32 = [&](int32_t usual) {
        return anyBits ? in.value<int32_t>() : usual + static_cast<int8_t>(in.byte()) % 4;
    };
    auto f32 = [&]() { return anyBits ? in.value<float>() : pickValue(in); };
    p.scaleFactor = i32(2);
    p.xOffsetLimit = i32(3);
    p.yOffsetLimit = i32(3);
    p.aOffsetLimit = f32();
    p.xFilterCoeff = f32();
    p.yFilterCoeff = f32();
    p.aFilterCoeff = f32();
    p.enable = in.flag();
    p.transparentBorder = in.flag();
    p.constXOffset = i32(0);
    p.constYOffset = i32(0);
    p.constAOffset = anyBits ? in.value<float>() : (in.flag() ? 0.0f : pickValue(in));
    p.instantXOffset = in.value<int32_t>();
    p.instantYOffset = in.value<int32_t>();
    p.instantAOffset = in.value<float>();
    p.type = i32(1);
    p.reserved17 = in.value<float>();
    p.reserved18 = in.value<float>();
    p.processingTimeMks = in.value<int32_t>();
    p.reserved20 = in.value<int32_t>();
    return p;
}

}  // namespace fuzz
}  // namespace quell
}  // namespace qv
