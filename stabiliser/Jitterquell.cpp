/*
 * Decodes a byte message into a command or a parameter with its float value; the result, 0, 1 or
 * -1, tells the caller which outputs were set.
 */
#include "Jitterquell.h"

#include <cstring>

namespace qv {
namespace quell {

namespace {

// Three header bytes plus a four-byte id; a parameter adds a four-byte float.
constexpr int32_t kCommandBytes = 7;
constexpr int32_t kParamBytes = 11;

// Little-endian reads that do not depend on alignment or on the host's byte order.
int32_t readInt32(const uint8_t* p) {
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
    const uint32_t v =
        uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    int32_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

float readFloat32(const uint8_t* p) {
    const uint32_t v =
        uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    float out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

}  // namespace

int32_t Jitterquell::decodeCommand(const uint8_t* data, int32_t size, JitterquellParam& paramId,
                                   JitterquellCommand& commandId, float& value) {
    if (data == nullptr || size < kCommandBytes || data[1] != 2 || data[2] != 4) {
        return -1;
    }
    const int32_t id = readInt32(data + 3);
    value = 0.0f;
    // Trailing bytes are tolerated here, whereas a parameter must match its size exactly.
    if (data[0] == 0) {
        // The id is not checked against the enum's values.
        commandId = static_cast<JitterquellCommand>(id);
        return 0;
    }
    if (data[0] == 1 && size == kParamBytes) {
        paramId = static_cast<JitterquellParam>(id);
        value = readFloat32(data + 7);
        return 1;
    }
    return -1;
}

}  // namespace quell
}  // namespace qv
