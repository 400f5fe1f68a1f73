// `stabilise` over sequences of frames of every format of the frame container (and codes
// that are none), of any size from 1 x 1 up to 64 x 64 (and now and then a tall one that
// takes the large FFT size), with any content, with parameter changes, `init`, commands and
// command buffers between frames, and a destination of another size or format, or one whose
// fields a host filled by hand.
//
// Source frames filled by hand get a buffer of exactly their `size` bytes, whatever their
// geometry claims, so that AddressSanitizer sees any read past what the host vouched for.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "JitterquellOpenCv.h"

using namespace qv::quell;
using namespace qv::quell::fuzz;

namespace {

struct Picture {
    uint32_t w;
    uint32_t h;
    Fourcc fourcc;
};

Picture pickPicture(Input& in) {
    Picture p;
    p.fourcc = pickFormat(in);
    if (in.byte() == 0) {
        // Tall enough for the 512 x 512 FFT.
        p.w = static_cast<uint32_t>(in.range(1, 8));
        p.h = static_cast<uint32_t>(in.range(512, 520));
    } else {
        p.w = static_cast<uint32_t>(in.range(1, 64));
        p.h = static_cast<uint32_t>(in.range(1, 64));
    }
    return p;
}

// A source frame: built by the constructor and filled, or filled by hand with a host buffer
// of exactly `size` bytes, whose size may be the picture's length, shorter or longer.
void makeSource(Input& in, HostBuffers& host, Frame& src, int32_t frameIndex, int32_t stepX,
                int32_t stepY) {
    const Picture p = pickPicture(in);
    const uint32_t rowBytes = p.w * bytesPerPixel(p.fourcc);
    const uint8_t how = in.byte() % 8;
    if (how < 5) {
        src = Frame(p.w, p.h, p.fourcc);
    } else {
        src.release();
        src.width = p.w;
        src.height = p.h;
        src.fourcc = p.fourcc;
        const int64_t length = std::max<int64_t>(0, referenceLength(p.fourcc, p.w, p.h));
        switch (how) {
            case 5:
                src.size = static_cast<uint32_t>(length);
                break;
            case 6:
                src.size = static_cast<uint32_t>(std::max<int64_t>(0, length - in.range(1, 64)));
                break;
            default:
                src.size = static_cast<uint32_t>(length + in.range(0, 64));
                break;
        }
        src.data = in.flag() && src.size == 0 ? nullptr : host.make(src.size, 0);
        src.ownsData = false;
        src.metaA = in.value<uint32_t>();
    }
    if (src.data == nullptr) {
        return;
    }
    const uint8_t content = in.byte() % 4;
    if (content == 0) {
        // Bytes of the input, repeated.
        const std::vector<uint8_t> bytes = in.bytes(in.range(1, 32));
        for (uint32_t i = 0; i < src.size && !bytes.empty(); ++i) {
            src.data[i] = bytes[i % bytes.size()];
        }
    } else if (content == 1) {
        std::memset(src.data, in.byte(), src.size);
    } else {
        // A texture that moves by (stepX, stepY) a frame, with a jitter.
        const int32_t jitterX = static_cast<int32_t>(in.range(-3, 3));
        const int32_t jitterY = static_cast<int32_t>(in.range(-3, 3));
        fillTexture(src.data, src.size, rowBytes == 0 ? 1 : rowBytes, bytesPerPixel(p.fourcc),
                    stepX * frameIndex + jitterX, stepY * frameIndex + jitterY, 11);
    }
}

// A destination: kept from the last call, another owned frame of any geometry and format,
// one filled by hand with a host buffer of exactly its `size`, or one that shares the
// source's buffer.
void pickDestination(Input& in, HostBuffers& host, const Frame& src, Frame& dst) {
    switch (in.byte() % 8) {
        case 0: {
            const Picture p = pickPicture(in);
            dst = Frame(p.w, p.h, p.fourcc);
            break;
        }
        case 1: {
            const Picture p = pickPicture(in);
            dst.release();
            dst.width = in.flag() ? src.width : p.w;
            dst.height = in.flag() ? src.height : p.h;
            dst.fourcc = in.flag() ? src.fourcc : p.fourcc;
            dst.size = in.flag() ? src.size : static_cast<uint32_t>(in.range(0, 4096));
            dst.data = host.make(dst.size, 0xEE);
            dst.ownsData = false;
            break;
        }
        case 2:
            if (src.data != nullptr) {
                dst.release();
                dst.width = src.width;
                dst.height = src.height;
                dst.fourcc = src.fourcc;
                dst.size = src.size;
                dst.data = src.data;  // the host lends the source's buffer twice
                dst.ownsData = false;
            }
            break;
        case 3:
            dst.release();
            break;
        default:
            break;
    }
}

void betweenFrames(Input& in, JitterquellOpenCv& s) {
    switch (in.byte() % 6) {
        case 0:
            s.setParam(static_cast<JitterquellParam>(in.range(0, 21)), pickValue(in));
            break;
        case 1:
            s.executeCommand(static_cast<JitterquellCommand>(in.range(0, 4)));
            break;
        case 2:
            s.init(pickRecord(in));
            break;
        case 3: {
            const std::vector<uint8_t> bytes = in.bytes(in.range(0, 12));
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[bytes.size()]);
            if (!bytes.empty()) {
                std::memcpy(buffer.get(), bytes.data(), bytes.size());
            }
            s.decodeAndExecuteCommand(buffer.get(), static_cast<int32_t>(bytes.size()));
            break;
        }
        case 4:
            // The settings that steer the cycle the most, with values it accepts.
            s.setParam(TYPE, static_cast<float>(in.range(0, 2)));
            s.setParam(SCALE_FACTOR, static_cast<float>(in.range(1, 8)));
            break;
        default:
            s.setParam(static_cast<JitterquellParam>(in.range(1, 12)), pickValue(in));
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    HostBuffers host;  // outlives the frames below
    JitterquellOpenCv s;
    Frame src;
    Frame dst;
    const int32_t stepX = static_cast<int32_t>(in.range(-6, 6));
    const int32_t stepY = static_cast<int32_t>(in.range(-6, 6));
    for (int32_t frame = 0; frame < 12 && !in.empty(); ++frame) {
        const int changes = in.byte() % 4;
        for (int i = 0; i < changes; ++i) {
            betweenFrames(in, s);
        }
        makeSource(in, host, src, frame, stepX, stepY);
        pickDestination(in, host, src, dst);

        JitterquellParams live;
        s.getParams(live);
        const uint64_t srcHash = src.data != nullptr ? hashBytes(src.data, src.size) : 0;
        const Frame dstFields = [&] {
            Frame f;  // the fields of dst, without a buffer
            f.width = dst.width;
            f.height = dst.height;
            f.fourcc = dst.fourcc;
            f.size = dst.size;
            f.metaA = dst.metaA;
            return f;
        }();
        const uint8_t* dstData = dst.data;
        const uint64_t dstHash = dst.data != nullptr ? hashBytes(dst.data, dst.size) : 0;

        const bool ok = s.stabilise(src, dst);
        // A dst that borrowed the source's buffer must not outlive it: the next source
        // may free that buffer.
        struct DropAlias {
            Frame& dst;
            const Frame& src;
            ~DropAlias() {
                if (dst.data != nullptr && dst.data == src.data) {
                    dst.release();
                }
            }
        } dropAlias{dst, src};

        if (src.data != nullptr) {
            JQ_FUZZ_CHECK(hashBytes(src.data, src.size) == srcHash);  // the source is read only
        }
        float dX = 0.0f, dY = 0.0f, dA = 0.0f;
        s.getOffsets(dX, dY, dA);
        JQ_FUZZ_CHECK(std::isfinite(dX) && std::isfinite(dY) && std::isfinite(dA));
        JitterquellParams after;
        s.getParams(after);
        if (!ok) {
            // A refused frame changes nothing: not dst, not the parameters.
            JQ_FUZZ_CHECK(dst.data == dstData && dst.size == dstFields.size);
            JQ_FUZZ_CHECK(dst.width == dstFields.width && dst.height == dstFields.height);
            JQ_FUZZ_CHECK(dst.fourcc == dstFields.fourcc && dst.metaA == dstFields.metaA);
            if (dst.data != nullptr) {
                JQ_FUZZ_CHECK(hashBytes(dst.data, dst.size) == dstHash);
            }
            JQ_FUZZ_CHECK(sameParams(live, after));
            continue;
        }
        JQ_FUZZ_CHECK(src.width > 0 && src.height > 0 && src.size > 0 && src.data != nullptr);
        JQ_FUZZ_CHECK(dst.width == src.width && dst.height == src.height &&
                      dst.fourcc == src.fourcc);
        JQ_FUZZ_CHECK(dst.data != src.data);
        const int64_t length = referenceLength(src.fourcc, src.width, src.height);
        if (family(src.fourcc) == Family::Raw) {
            // A raw picture is only accepted whole, and dst then holds a whole picture.
            JQ_FUZZ_CHECK(src.size >= length);
            JQ_FUZZ_CHECK(dst.data != nullptr && dst.size >= length);
            if (!live.enable) {
                JQ_FUZZ_CHECK(std::memcmp(dst.data, src.data, length) == 0);
            }
        } else if (family(src.fourcc) == Family::Compressed) {
            // Compressed pictures pass through unchanged.
            JQ_FUZZ_CHECK(dst.size == std::min<int64_t>(src.size, length));
            JQ_FUZZ_CHECK(std::memcmp(dst.data, src.data, dst.size) == 0);
        }
        if (!live.enable) {
            JQ_FUZZ_CHECK(dX == 0.0f && dY == 0.0f && dA == 0.0f);
        }
        JQ_FUZZ_CHECK(after.processingTimeMks >= 0);
    }
    return 0;
}
