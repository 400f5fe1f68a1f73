#include "Frame.h"

#include <algorithm>
#include <cstring>

#include "PixelFormat.h"

namespace qv {
namespace quell {

namespace {

uint8_t* allocateZeroed(uint32_t length) {
    return new uint8_t[length]();
}

}  // namespace

Frame::Frame(uint32_t width_, uint32_t height_, Fourcc fourcc_, uint32_t size_,
             const uint8_t* data_) {
    if (width_ == 0 || height_ == 0) {
        width_ = 0;
        height_ = 0;
    }
    uint32_t length = 0;
    if (!frameBufferLength(fourcc_, width_, height_, length)) {
        return;  // unknown format or unrepresentable geometry: the empty default frame
    }
    size = length;
    if (length > 0) {
        data = allocateZeroed(length);
        ownsData = true;
    }
    if (data_ != nullptr && size_ <= size) {
        if (size_ > 0) {
            std::memcpy(data, data_, size_);
        }
        size = size_;
    }
    width = width_;
    height = height_;
    fourcc = fourcc_;
}

Frame::Frame(const Frame& other) {
    *this = other;
}

Frame::Frame(Frame&& other) noexcept
    : width(other.width),
      height(other.height),
      fourcc(other.fourcc),
      size(other.size),
      metaA(other.metaA),
      metaB(other.metaB),
      data(other.data),
      ownsData(other.ownsData) {
    other.data = nullptr;
    other.ownsData = false;
    other.release();
}

Frame::~Frame() {
    if (ownsData) {
        delete[] data;
    }
}

Frame& Frame::operator=(const Frame& other) {
    if (this == &other) {
        return *this;
    }
    if (width == other.width && height == other.height && fourcc == other.fourcc) {
        metaA = other.metaA;
        metaB = other.metaB;
        // The buffer is reused; never copy more than it holds. A buffer this frame allocated
        // has its format's length; a foreign one, or one of unknown format, is vouched for by
        // the valid length only.
        uint32_t capacity = 0;
        if (!frameBufferLength(fourcc, width, height, capacity)) {
            capacity = size;
        } else if (!ownsData) {
            capacity = std::min(capacity, size);
        }
        const uint32_t count =
            (data != nullptr && other.data != nullptr) ? std::min(other.size, capacity) : 0;
        if (count > 0) {
            std::memcpy(data, other.data, count);
        }
        size = (other.data != nullptr) ? count : std::min(other.size, capacity);
        return *this;
    }

    uint32_t length = 0;
    const bool known = frameBufferLength(other.fourcc, other.width, other.height, length);
    if (!known && formatFamily(other.fourcc) != FormatFamily::Unknown) {
        return *this;  // a geometry too large for a 32-bit length is refused outright
    }
    metaA = other.metaA;
    metaB = other.metaB;
    width = other.width;
    height = other.height;
    fourcc = other.fourcc;
    if (!known) {
        return *this;  // unknown format: buffer and size keep their previous state
    }
    if (ownsData) {
        delete[] data;
    }
    data = nullptr;
    ownsData = false;
    if (length > 0) {
        data = allocateZeroed(length);
        ownsData = true;
    }
    // A valid length larger than the new buffer cannot be true of it: the buffer takes the
    // first bytes that fit, as an assignment between equal geometries does, and reports them.
    size = std::min(other.size, length);
    if (other.data != nullptr && size > 0) {
        std::memcpy(data, other.data, size);
    }
    return *this;
}

Frame& Frame::operator=(Frame&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    if (ownsData) {
        delete[] data;
    }
    width = other.width;
    height = other.height;
    fourcc = other.fourcc;
    size = other.size;
    metaA = other.metaA;
    metaB = other.metaB;
    data = other.data;
    ownsData = other.ownsData;
    other.data = nullptr;
    other.ownsData = false;
    other.release();
    return *this;
}

void Frame::release() {
    if (ownsData) {
        delete[] data;
        ownsData = false;
    }
    data = nullptr;
    width = 0;
    height = 0;
    size = 0;
    metaA = 0;
    metaB = 0;
}

}  // namespace quell
}  // namespace qv
