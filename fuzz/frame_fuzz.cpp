// `Frame` construction, copy construction, copy and move assignment and `release` with any
// width, height, fourcc, size and data length, between frames that own their buffers and
// frames whose fields a host fills by hand with a buffer of its own.
//
// Every result is checked against the format table, worked out here independently. A host
// frame's buffer holds at least what the frame claims: its `size` bytes, and the buffer
// length of its geometry when its format is known (a lying pointer cannot be detected).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"

using namespace qv::quell;
using namespace qv::quell::fuzz;

namespace {

// Geometries whose buffer would be larger than this are built only when their length does
// not fit in 32 bits (the constructor must refuse them without allocating).
constexpr int64_t kMaxBuffer = int64_t{1} << 22;

uint32_t pickDimension(Input& in) {
    switch (in.byte() % 8) {
        case 0:
            return 0;
        case 1:
            return in.value<uint32_t>();  // any, the 32-bit overflow cases among them
        case 2:
            return static_cast<uint32_t>(in.range(1, 4096));
        default:
            return static_cast<uint32_t>(in.range(1, 64));
    }
}

// Shrinks a geometry whose buffer is representable but large, so that the fuzzer does not
// spend its time zero-filling megabytes.
void boundGeometry(uint32_t fourcc, uint32_t& w, uint32_t& h) {
    const int64_t length = referenceLength(fourcc, w, h);
    if (length > kMaxBuffer && length <= int64_t{UINT32_MAX}) {
        w = w % 64 + 1;
        h = h % 64 + 1;
    }
}

struct Slot {
    Frame frame;
    size_t hostLength{0};  // length of the host's buffer when the frame was filled by hand
};

// The invariants of a frame that owns its buffer (or has none).
void checkOwned(const Frame& f) {
    if (!f.ownsData) {
        JQ_FUZZ_CHECK(f.data == nullptr);
        return;
    }
    JQ_FUZZ_CHECK(f.data != nullptr);
    const int64_t length = referenceLength(f.fourcc, f.width, f.height);
    JQ_FUZZ_CHECK(length > 0 && length <= int64_t{UINT32_MAX});
    JQ_FUZZ_CHECK(f.size <= length);
    // The whole buffer is there: AddressSanitizer reports a shorter one here.
    volatile uint8_t last = f.data[length - 1];
    (void)last;
}

void construct(Input& in, HostBuffers& host, Slot& slot) {
    const Fourcc fourcc = pickFormat(in);
    uint32_t w = pickDimension(in);
    uint32_t h = pickDimension(in);
    boundGeometry(fourcc, w, h);
    const uint8_t mode = in.byte() % 4;
    uint32_t sizeArg = 0;
    const uint8_t* dataArg = nullptr;
    std::vector<uint8_t> content;
    if (mode != 0) {
        // Caller bytes of any length; the size argument is that length, or any value with a
        // buffer that holds it when it is small enough to have one.
        sizeArg = mode == 3 ? in.value<uint32_t>() : static_cast<uint32_t>(in.range(0, 300));
        if (sizeArg <= 300) {
            content = in.bytes(sizeArg);
            content.resize(sizeArg, 0xA5);
            uint8_t* p = host.make(sizeArg, 0);
            if (sizeArg > 0) {
                std::memcpy(p, content.data(), sizeArg);
            }
            dataArg = p;
        } else {
            // A size the caller's buffer could not hold: only its first byte exists. The
            // constructor may read the bytes only when the size fits the frame's buffer,
            // which a representable geometry here cannot reach.
            dataArg = host.make(1, 0x5A);
            const int64_t length =
                referenceLength(fourcc, (w == 0 || h == 0) ? 0 : w, (w == 0 || h == 0) ? 0 : h);
            if (length >= 0 && sizeArg <= length) {
                sizeArg = 0;
            }
        }
    }

    Frame f(w, h, fourcc, sizeArg, dataArg);

    const bool empty = w == 0 || h == 0;
    const int64_t length = referenceLength(fourcc, empty ? 0 : w, empty ? 0 : h);
    JQ_FUZZ_CHECK(f.metaA == 0 && f.metaB == 0);
    if (length < 0 || length > int64_t{UINT32_MAX}) {
        // Unknown format or unrepresentable geometry: the default frame.
        JQ_FUZZ_CHECK(f.width == 0 && f.height == 0 && f.fourcc == YUV24 && f.size == 0);
        JQ_FUZZ_CHECK(f.data == nullptr && !f.ownsData);
    } else {
        JQ_FUZZ_CHECK(f.width == (empty ? 0 : w) && f.height == (empty ? 0 : h));
        JQ_FUZZ_CHECK(f.fourcc == fourcc);
        JQ_FUZZ_CHECK((f.data == nullptr) == (length == 0) && f.ownsData == (length > 0));
        const bool copied = dataArg != nullptr && sizeArg <= length;
        JQ_FUZZ_CHECK(f.size == (copied ? sizeArg : length));
        if (length > 0) {
            const uint32_t given = copied ? sizeArg : 0;
            if (given > 0) {
                JQ_FUZZ_CHECK(std::memcmp(f.data, content.data(), given) == 0);
            }
            for (int64_t i = given; i < length; ++i) {
                JQ_FUZZ_CHECK(f.data[i] == 0);
            }
        }
    }
    checkOwned(f);
    slot.frame = std::move(f);
    slot.hostLength = 0;
    checkOwned(slot.frame);
}

// A frame whose fields a host sets by hand, lending it a buffer of its own.
void fillByHand(Input& in, HostBuffers& host, Slot& slot) {
    Frame& f = slot.frame;
    f.release();
    f.fourcc = pickFormat(in);
    uint32_t w = pickDimension(in);
    uint32_t h = pickDimension(in);
    boundGeometry(f.fourcc, w, h);
    f.width = w;
    f.height = h;
    f.metaA = in.value<uint32_t>();
    f.metaB = in.value<uint32_t>();
    const int64_t length = referenceLength(f.fourcc, w, h);
    f.size = static_cast<uint32_t>(in.range(0, 600));
    if (length >= 0 && length <= kMaxBuffer && in.flag()) {
        f.size = static_cast<uint32_t>(length);
    }
    size_t bufferLength = f.size;
    if (length >= 0 && length <= kMaxBuffer) {
        bufferLength = std::max<size_t>(bufferLength, static_cast<size_t>(length));
    } else if (length > kMaxBuffer) {
        // A geometry too large to back with memory here: no buffer, size 0.
        f.size = 0;
        bufferLength = 0;
    }
    if (bufferLength == 0 && in.flag()) {
        f.data = nullptr;
    } else {
        f.data = host.make(bufferLength, in.byte());
    }
    f.ownsData = false;
    slot.hostLength = bufferLength;
}

// Copy assignment, checked against the rules of the frame container.
void assign(Slot& to, const Slot& from) {
    struct {
        uint32_t width, height, fourcc, size;
    } const before{to.frame.width, to.frame.height, to.frame.fourcc, to.frame.size};
    const uint8_t* beforeData = to.frame.data;
    const bool beforeOwned = to.frame.ownsData;
    const Frame& other = from.frame;
    const uint64_t otherHash = other.data != nullptr ? hashBytes(other.data, other.size) : 0;

    to.frame = other;

    Frame& f = to.frame;
    if (&to == &from) {
        JQ_FUZZ_CHECK(f.data == beforeData && f.size == before.size);
        return;
    }
    if (other.data != nullptr) {
        JQ_FUZZ_CHECK(hashBytes(other.data, other.size) == otherHash);  // source untouched
    }
    const int64_t otherLength = referenceLength(other.fourcc, other.width, other.height);
    const bool sameGeometry = before.width == other.width && before.height == other.height &&
                              before.fourcc == other.fourcc;
    if (sameGeometry) {
        // The buffer is reused and never written past its claim.
        JQ_FUZZ_CHECK(f.data == beforeData && f.ownsData == beforeOwned);
        JQ_FUZZ_CHECK(f.metaA == other.metaA && f.metaB == other.metaB);
        if (f.data != nullptr && other.data != nullptr && f.size > 0) {
            JQ_FUZZ_CHECK(f.size <= other.size);
            JQ_FUZZ_CHECK(std::memcmp(f.data, other.data, f.size) == 0);
        }
        return;
    }
    if (otherLength < 0) {
        // Unknown format: geometry and format follow, buffer and size keep their state.
        JQ_FUZZ_CHECK(f.width == other.width && f.height == other.height &&
                      f.fourcc == other.fourcc);
        JQ_FUZZ_CHECK(f.data == beforeData && f.size == before.size);
        return;
    }
    if (otherLength > int64_t{UINT32_MAX}) {
        JQ_FUZZ_CHECK(f.data == beforeData);  // refused outright
        return;
    }
    JQ_FUZZ_CHECK(f.width == other.width && f.height == other.height && f.fourcc == other.fourcc);
    JQ_FUZZ_CHECK(f.metaA == other.metaA && f.metaB == other.metaB);
    JQ_FUZZ_CHECK((f.data != nullptr) == (otherLength > 0) && f.ownsData == (otherLength > 0));
    JQ_FUZZ_CHECK(f.size <= otherLength);
    if (other.data != nullptr && otherLength > 0 && other.size <= otherLength) {
        JQ_FUZZ_CHECK(f.size == other.size);
        if (other.size > 0) {
            JQ_FUZZ_CHECK(std::memcmp(f.data, other.data, other.size) == 0);
        }
    }
    checkOwned(f);
    to.hostLength = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    HostBuffers host;  // outlives the frames below
    Slot slots[4];
    for (int op = 0; op < 48 && !in.empty(); ++op) {
        const uint8_t code = in.byte();
        Slot& a = slots[(code >> 3) & 3];
        Slot& b = slots[(code >> 5) & 3];
        switch (code & 7) {
            case 0:
            case 1:
                construct(in, host, a);
                break;
            case 2:
                fillByHand(in, host, a);
                break;
            case 3: {
                Frame copy(b.frame);
                JQ_FUZZ_CHECK(copy.data == nullptr || copy.data != b.frame.data);
                checkOwned(copy);
                if (b.frame.data != nullptr && copy.data != nullptr) {
                    JQ_FUZZ_CHECK(copy.size <= b.frame.size);
                    JQ_FUZZ_CHECK(std::memcmp(copy.data, b.frame.data, copy.size) == 0);
                }
                a.frame = std::move(copy);
                a.hostLength = 0;
                JQ_FUZZ_CHECK(copy.data == nullptr && copy.size == 0);
                break;
            }
            case 4:
            case 5:
                assign(a, b);
                break;
            case 6: {
                const Fourcc fourcc = a.frame.fourcc;
                a.frame.release();
                JQ_FUZZ_CHECK(a.frame.data == nullptr && !a.frame.ownsData);
                JQ_FUZZ_CHECK(a.frame.width == 0 && a.frame.height == 0 && a.frame.size == 0);
                JQ_FUZZ_CHECK(a.frame.metaA == 0 && a.frame.metaB == 0);
                JQ_FUZZ_CHECK(a.frame.fourcc == fourcc);
                a.hostLength = 0;
                break;
            }
            default:
                if (&a != &b) {
                    const uint8_t* moved = b.frame.data;
                    a.frame = std::move(b.frame);
                    a.hostLength = b.hostLength;
                    JQ_FUZZ_CHECK(a.frame.data == moved);
                    JQ_FUZZ_CHECK(b.frame.data == nullptr && b.frame.size == 0);
                    b.hostLength = 0;
                }
                break;
        }
    }
    return 0;
}
