#pragma once

#include <cstdint>

#include "JitterquellExport.h"

namespace qv {
namespace quell {

/// Pixel format: four ASCII characters packed little-endian (first character in the lowest byte).
enum Fourcc : uint32_t {
    RGB24 = 0x33424752,  ///< "RGB3": packed 8-bit R, G, B
    BGR24 = 0x33524742,  ///< "BGR3": packed 8-bit B, G, R
    YUV24 = 0x33565559,  ///< "YUV3": packed 8-bit Y, U, V
    YUYV = 0x56595559,   ///< "YUYV": packed 4:2:2, Y0 U Y1 V
    UYVY = 0x59565955,   ///< "UYVY": packed 4:2:2, U Y0 V Y1
    GRAY = 0x59415247,   ///< "GRAY": 8-bit luma only
    NV12 = 0x3231564E,   ///< "NV12": luma plane, then interleaved U, V at half height
    NV21 = 0x3132564E,   ///< "NV21": luma plane, then interleaved V, U at half height
    YU12 = 0x32315559,   ///< "YU12": luma plane, then U plane, then V plane
    YV12 = 0x32315659,   ///< "YV12": luma plane, then V plane, then U plane
    H264 = 0x34363248,   ///< "H264": one compressed picture
    HEVC = 0x43564548,   ///< "HEVC": one compressed picture
    JPEG = 0x4745504A    ///< "JPEG": one compressed picture
};

/// One video picture with a buffer that the frame allocates, zero-fills and owns.
///
/// A plain record: callers read and write the fields directly. Copies never share a buffer:
/// each frame frees only the buffer it allocated itself.
class JQ_API Frame {
public:
    /// Creates a zero-filled picture of the format's buffer length. When `data` is not null
    /// and `size` fits the buffer, the first `size` bytes of `data` are copied in and `size`
    /// becomes the valid length. An unknown format, or a geometry whose buffer length does
    /// not fit in 32 bits, gives the empty 0 x 0 YUV24 frame.
    Frame(uint32_t width = 0, uint32_t height = 0, Fourcc fourcc = YUV24, uint32_t size = 0,
          const uint8_t* data = nullptr);
    /// Makes an independent copy with a buffer of its own.
    Frame(const Frame& other);
    /// Takes over other's buffer; other is left empty (as after `release`).
    Frame(Frame&& other) noexcept;
    ~Frame();

    /// Makes this frame a copy of other, reusing its own buffer when width, height and
    /// format are the same. Never writes more bytes than this frame's buffer holds.
    Frame& operator=(const Frame& other);
    /// Takes over other's buffer, freeing this frame's own; other is left empty.
    Frame& operator=(Frame&& other) noexcept;

    /// Frees the buffer and empties the frame, keeping its format.
    void release();

    uint32_t width{0};       ///< picture width in pixels
    uint32_t height{0};      ///< picture height in pixels
    Fourcc fourcc{YUV24};    ///< pixel format
    uint32_t size{0};        ///< number of valid bytes in the buffer
    uint32_t metaA{0};       ///< opaque word carried with the picture
    uint32_t metaB{0};       ///< second opaque word carried with the picture
    uint8_t* data{nullptr};  ///< picture buffer, or null
    bool ownsData{false};    ///< true when the frame allocated `data` and must free it
};

/// Buffer length in bytes of a picture of the given format and geometry. Returns false for an
/// unknown format or a length that does not fit in 32 bits.
JQ_API bool frameBufferLength(Fourcc fourcc, uint32_t width, uint32_t height, uint32_t& length);

}  // namespace quell
}  // namespace qv
