// Command buffers of any length and content through `decodeCommand` and
// `decodeAndExecuteCommand`, interleaved with `setParam`, `getParam`, `getParams`, `init`,
// commands and `stabilise` on small frames.
//
// Two stabilisers run side by side: one receives every command buffer, its twin the direct
// call that the buffer stands for. Their answers, parameters and pictures must stay the same,
// and every answer is checked against the parameter table, worked out here independently.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "JitterquellOpenCv.h"

using namespace qv::quell;
using namespace qv::quell::fuzz;

namespace {

// Turns the fuzzer's bytes into a sequence of at most 64 operations on one `Rig`, whose two
// stabilisers keep their state from one operation to the next. The reference functions work out an
// expected answer from the input alone, the `pick` functions draw the arguments, and the `check`
// and `Both` functions compare. `direct` is measured against the reference, and `viaBuffers` is
// then measured against `direct`, so both must have received the same change before
// `checkSameParams` runs. Float answers are mostly compared by their bits, because NaN and signed
// zeros can travel through these calls.
int32_t readLe32(const uint8_t* p) {
    // Each byte is widened to unsigned 32 bits before its shift; a plain `p[3] << 24` would work
    // on a signed int and reach its sign bit for bytes from 0x80 up.
    const uint32_t v =
        uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    int32_t out;
    // Copying the bits keeps the sign: FF FF FF FF gives -1.
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// What a command buffer means: -1 invalid, 0 a command, 1 a parameter assignment.
struct Decoded {
    // The default is the invalid answer, so `referenceDecode` can return at any point without
    // setting it.
    int32_t kind{-1};
    int32_t id{0};
    float value{0.0f};
};

// Byte 0 is the kind, bytes 1 and 2 must be 2 and 4, the identifier starts at byte 3 and the value
// at byte 7, both little-endian. For example 01 02 04, 02 00 00 00, 00 00 80 3F is an assignment
// of 1.0 to identifier 2.
Decoded referenceDecode(const uint8_t* data, int32_t size) {
    Decoded d;
    // Null and size are tested before any byte is read, and a negative size fails `size < 7` as
    // well.
    if (data == nullptr || size < 7 || data[1] != 2 || data[2] != 4) {
        return d;
    }
    // A command needs at least 7 bytes and ignores any that follow, while an assignment must be
    // exactly 11 long: a 12-byte buffer of kind 1 stays invalid.
    if (data[0] == 0) {
        d.kind = 0;
        d.id = readLe32(data + 3);
    } else if (data[0] == 1 && size == 11) {
        d.kind = 1;
        d.id = readLe32(data + 3);
        // The value is moved as bits, not converted as a number, so NaN payloads and -0.0 arrive
        // unchanged for the `sameBits` comparisons.
        const int32_t bits = readLe32(data + 7);
        std::memcpy(&d.value, &bits, sizeof d.value);
    }
    return d;
}

// Drops the fraction towards zero, so 8.9 gives 8 and -0.5 gives 0. On failure `v` keeps its old
// value.
bool truncatesToInt32(float value, int32_t& v) {
    const double t = std::trunc(static_cast<double>(value));
    // The test runs in double because 2147483647 has no exact float. It is written as a negated
    // range so that NaN, for which both comparisons are false, is refused; the cast below would be
    // undefined for such values.
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) {
        return false;
    }
    v = static_cast<int32_t>(t);
    return true;
}

// The ranges below are written out here on purpose, apart from the library's parameter table
// (JitterquellParamTable.h): this target is an independent oracle, so a wrong row in that
// table shows up as a disagreement instead of being copied into the expectation.
//
// Whether `setParam` accepts the value, and what `getParam` reports afterwards. Constant
// offsets refuse NaN and values beyond int32, the constant rotation refuses non-finite values.
bool expectedSetParam(int32_t id, float value, float& reported) {
    // `reported` is written only when the value is accepted, so callers must look at the result
    // first.
    int32_t v = 0;
    switch (id) {
        case SCALE_FACTOR:
            // The range applies after truncation: 8.9 is accepted and reported as 8, while 0.9
            // becomes 0 and is refused.
            if (!truncatesToInt32(value, v) || v < 1 || v > 8) {
                return false;
            }
            reported = static_cast<float>(v);
            return true;
        case X_OFFSET_LIMIT:
        case Y_OFFSET_LIMIT:
            if (!truncatesToInt32(value, v) || v < 1 || v > 1024) {
                return false;
            }
            reported = static_cast<float>(v);
            return true;
        case A_OFFSET_LIMIT:
            // Nothing is truncated here, so 89.5 is refused although its whole part is in range.
            // NaN fails the negated test too.
            if (!(value >= 0.0f && value <= 89.0f)) {
                return false;
            }
            reported = value;
            return true;
        case X_FILTER_COEFF:
        case Y_FILTER_COEFF:
        case A_FILTER_COEFF:
            if (!(value >= 0.0f && value <= 1.0f)) {
                return false;
            }
            reported = value;
            return true;
        case ENABLE:
        case TRANSPARENT_BORDER:
            // Truncation makes every value strictly between -1 and 1 mean off, 0.9 included, and
            // 1.9 mean on.
            if (!truncatesToInt32(value, v) || (v != 0 && v != 1)) {
                return false;
            }
            reported = v != 0 ? 1.0f : 0.0f;
            return true;
        case CONST_X_OFFSET:
        case CONST_Y_OFFSET:
            if (!truncatesToInt32(value, v)) {
                return false;
            }
            reported = static_cast<float>(v);
            return true;
        case CONST_A_OFFSET:
            if (!std::isfinite(value)) {
                return false;
            }
            reported = value;
            return true;
        case TYPE:
            if (!truncatesToInt32(value, v) || v < 0 || v > 2) {
                return false;
            }
            reported = static_cast<float>(v);
            return true;
        // The instant offsets, the reserved fields and the processing time can be read through
        // `expectedGetParam` but not set, so they are refused here together with unknown
        // identifiers.
        default:
            return false;
    }
}

// The rule for a whole record given to `init`: one field out of range refuses all of it. The
// switches and the constant x and y offsets carry no limit here, and NaN fails `within` because
// its comparisons are false.
bool validRecord(const JitterquellParams& p) {
    auto within = [](float v, float lo, float hi) { return v >= lo && v <= hi; };
    return p.scaleFactor >= 1 && p.scaleFactor <= 8 && p.xOffsetLimit >= 1 &&
           p.xOffsetLimit <= 1024 && p.yOffsetLimit >= 1 && p.yOffsetLimit <= 1024 &&
           within(p.aOffsetLimit, 0.0f, 89.0f) && within(p.xFilterCoeff, 0.0f, 1.0f) &&
           within(p.yFilterCoeff, 0.0f, 1.0f) && within(p.aFilterCoeff, 0.0f, 1.0f) &&
           p.type >= 0 && p.type <= 2 && std::isfinite(p.constAOffset);
}

// The value `getParam` must report for an identifier, from the record and the offsets.
float expectedGetParam(int32_t id, const JitterquellParams& p, float dX, float dY, float dA) {
    switch (id) {
        case SCALE_FACTOR:
            return static_cast<float>(p.scaleFactor);
        case X_OFFSET_LIMIT:
            return static_cast<float>(p.xOffsetLimit);
        case Y_OFFSET_LIMIT:
            return static_cast<float>(p.yOffsetLimit);
        case A_OFFSET_LIMIT:
            return p.aOffsetLimit;
        case X_FILTER_COEFF:
            return p.xFilterCoeff;
        case Y_FILTER_COEFF:
            return p.yFilterCoeff;
        case A_FILTER_COEFF:
            return p.aFilterCoeff;
        case ENABLE:
            return p.enable ? 1.0f : 0.0f;
        case TRANSPARENT_BORDER:
            return p.transparentBorder ? 1.0f : 0.0f;
        case CONST_X_OFFSET:
            return static_cast<float>(p.constXOffset);
        case CONST_Y_OFFSET:
            return static_cast<float>(p.constYOffset);
        case CONST_A_OFFSET:
            return p.constAOffset;
        case INSTANT_X_OFFSET:
            return dX;
        case INSTANT_Y_OFFSET:
            return dY;
        case INSTANT_A_OFFSET:
            // The angle counts only for the 3D type; for the others 0 is expected whatever
            // `getOffsets` returned.
            return p.type == TYPE_3D ? dA : 0.0f;
        case TYPE:
            return static_cast<float>(p.type);
        case RESERVED_17:
            return p.reserved17;
        case RESERVED_18:
            return p.reserved18;
        case PROCESSING_TIME_MKS:
            return static_cast<float>(p.processingTimeMks);
        case RESERVED_20:
            return static_cast<float>(p.reserved20);
        default:
            // Unknown identifiers read as -1, which is also a legal constant offset, so the number
            // alone does not tell the two apart.
            return -1.0f;
    }
}

// Unlike `==`, this makes a NaN equal to an identical NaN and tells 0.0 from -0.0.
bool sameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Bytes below 240 give -1 to 21 (0 gives -1, 22 gives 21, 23 gives -1 again), which keeps most
// picks near small identifiers; the other 16 byte values draw any int32.
int32_t pickId(Input& in) {
    const uint8_t b = in.byte();
    return b < 240 ? static_cast<int32_t>(b % 23) - 1 : in.value<int32_t>();
}

// A command buffer of any length and content, in a heap block of exactly its length, and
// the size a host passes with it: its length, a shorter one, a negative one, or a null
// pointer with any size.
struct Buffer {
    // Owns the block that `data` points into. Moving a `Buffer` leaves the block where it is, so
    // `data` stays valid as long as the owner lives.
    std::unique_ptr<uint8_t[]> bytes;
    const uint8_t* data{nullptr};
    int32_t size{0};
};

Buffer pickBuffer(Input& in) {
    Buffer b;
    const size_t wanted = static_cast<size_t>(in.range(0, 16));
    const std::vector<uint8_t> content = in.bytes(wanted);
    // Sized by the content received, not by `wanted`. With no content this is still a non-null
    // pointer, so an empty buffer differs from the null case below.
    b.bytes.reset(new uint8_t[content.size()]);
    if (!content.empty()) {
        std::memcpy(b.bytes.get(), content.data(), content.size());
    }
    b.data = b.bytes.get();
    b.size = static_cast<int32_t>(content.size());
    switch (in.byte() % 8) {
        case 0:
            b.size = static_cast<int32_t>(in.range(0, b.size));
            break;
        case 1:
            // Setting the sign bit makes any drawn number negative: 5 becomes -2147483643.
            b.size = in.value<int32_t>() | INT32_MIN;
            break;
        case 2:
            b.data = nullptr;
            b.size = in.value<int32_t>();
            break;
        default:
            break;
    }
    return b;
}

void checkDecode(const Buffer& b) {
    // Three different marker values, so that an output the decoder should have left alone, or one
    // written in place of another, shows up below.
    JitterquellParam paramId = static_cast<JitterquellParam>(-77);
    JitterquellCommand commandId = static_cast<JitterquellCommand>(-78);
    float value = -79.0f;
    const int32_t r = Jitterquell::decodeCommand(b.data, b.size, paramId, commandId, value);
    const Decoded d = referenceDecode(b.data, b.size);
    JQ_FUZZ_CHECK(r == d.kind);
    switch (r) {
        case -1: {
            // An invalid buffer writes no identifier. A buffer that passes the header check
            // but has the wrong kind or length has had its value cleared to 0 on the way.
            JQ_FUZZ_CHECK(paramId == -77 && commandId == -78);
            const bool header =
                b.data != nullptr && b.size >= 7 && b.data[1] == 2 && b.data[2] == 4;
            JQ_FUZZ_CHECK(value == (header ? 0.0f : -79.0f));
            break;
        }
        case 0:
            // A command has no value, yet the decoder must still have cleared it to +0.0.
            JQ_FUZZ_CHECK(commandId == d.id && paramId == -77 && sameBits(value, 0.0f));
            break;
        case 1:
            JQ_FUZZ_CHECK(paramId == d.id && commandId == -78 && sameBits(value, d.value));
            break;
    }
}

void checkSameParams(JitterquellOpenCv& a, JitterquellOpenCv& b) {
    JitterquellParams pa;
    JitterquellParams pb;
    a.getParams(pa);
    b.getParams(pb);
    JQ_FUZZ_CHECK(sameParams(pa, pb, false));
}

// Lives for one fuzz input. The destination frames are reused across calls, so `stabilise` also
// meets outputs left from an earlier size or format.
struct Rig {
    JitterquellOpenCv viaBuffers;
    JitterquellOpenCv direct;
    Frame dstA;
    Frame dstB;
    int32_t frameIndex{0};
};

// Applies the value to `direct` alone; the caller must give `viaBuffers` the same assignment
// before comparing the two.
void setParamBoth(Rig& rig, int32_t id, float value) {
    JitterquellParams before;
    // Taken before the call, so that a refused value can be shown to have changed nothing.
    rig.direct.getParams(before);
    float reported = 0.0f;
    const bool expected = expectedSetParam(id, value, reported);
    const bool got = rig.direct.setParam(static_cast<JitterquellParam>(id), value);
    JQ_FUZZ_CHECK(got == expected);
    JitterquellParams after;
    rig.direct.getParams(after);
    if (!got) {
        JQ_FUZZ_CHECK(sameParams(before, after));
    } else {
        float dX = 0.0f, dY = 0.0f, dA = 0.0f;
        rig.direct.getOffsets(dX, dY, dA);
        // Checks the stored record rather than `getParam`, which has its own operation in the main
        // loop. The offsets only fill the argument list, since no instant offset can be set.
        JQ_FUZZ_CHECK(sameBits(expectedGetParam(id, after, dX, dY, dA), reported));
    }
}

void stabiliseBoth(Rig& rig, Input& in) {
    static const Fourcc kRaw[] = {RGB24, BGR24, YUV24, YUYV, UYVY, GRAY, NV12, NV21, YU12, YV12};
    const Fourcc fourcc = kRaw[in.byte() % 10];
    const uint32_t w = static_cast<uint32_t>(in.range(1, 48));
    const uint32_t h = static_cast<uint32_t>(in.range(1, 48));
    const int32_t stepX = static_cast<int32_t>(in.range(-4, 4));
    const int32_t stepY = static_cast<int32_t>(in.range(-4, 4));
    // Counted before use, so the first shift is one step. Steps are drawn anew for each frame:
    // step 3 on frame 2 shifts by 6, step -1 on frame 3 by -3, a jump of -9.
    ++rig.frameIndex;
    Frame src(w, h, fourcc);
    fillTexture(src.data, src.size, w * bytesPerPixel(fourcc), bytesPerPixel(fourcc),
                stepX * rig.frameIndex, stepY * rig.frameIndex, 7);
    // Hashed before either call, so a write to the shared source by either stabiliser is noticed
    // afterwards.
    const uint64_t srcHash = hashBytes(src.data, src.size);

    const bool a = rig.viaBuffers.stabilise(src, rig.dstA);
    const bool b = rig.direct.stabilise(src, rig.dstB);
    JQ_FUZZ_CHECK(a == b);
    JQ_FUZZ_CHECK(hashBytes(src.data, src.size) == srcHash);
    float ax = 0.0f, ay = 0.0f, aa = 0.0f, bx = 0.0f, by = 0.0f, ba = 0.0f;
    rig.viaBuffers.getOffsets(ax, ay, aa);
    rig.direct.getOffsets(bx, by, ba);
    JQ_FUZZ_CHECK(sameBits(ax, bx) && sameBits(ay, by) && sameBits(aa, ba));
    JQ_FUZZ_CHECK(std::isfinite(ax) && std::isfinite(ay) && std::isfinite(aa));
    // Pictures are compared only after success, and the equal sizes are checked first because
    // `memcmp` reads both buffers over the length of `dstA`.
    if (a) {
        JQ_FUZZ_CHECK(rig.dstA.width == w && rig.dstA.height == h && rig.dstA.fourcc == fourcc);
        JQ_FUZZ_CHECK(rig.dstA.size == rig.dstB.size && rig.dstA.data != nullptr);
        JQ_FUZZ_CHECK(std::memcmp(rig.dstA.data, rig.dstB.data, rig.dstA.size) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Rig rig;
    for (int op = 0; op < 64 && !in.empty(); ++op) {
        switch (in.byte() % 8) {
            case 0: {
                checkDecode(pickBuffer(in));
                break;
            }
            case 1: {
                const Buffer b = pickBuffer(in);
                checkDecode(b);
                const Decoded d = referenceDecode(b.data, b.size);
                const bool got = rig.viaBuffers.decodeAndExecuteCommand(b.data, b.size);
                // Stays false for an invalid buffer. `direct` then gets no call, so the comparison
                // below also shows that the refused buffer changed no parameter of `viaBuffers`.
                bool expected = false;
                if (d.kind == 0) {
                    expected = rig.direct.executeCommand(static_cast<JitterquellCommand>(d.id));
                    JQ_FUZZ_CHECK(expected == (d.id >= RESET && d.id <= OFF));
                } else if (d.kind == 1) {
                    float reported = 0.0f;
                    // Worked out here as well because `setParamBoth` returns nothing; that call
                    // checks `direct` against the same expectation.
                    expected = expectedSetParam(d.id, d.value, reported);
                    setParamBoth(rig, d.id, d.value);
                }
                JQ_FUZZ_CHECK(got == expected);
                checkSameParams(rig.viaBuffers, rig.direct);
                break;
            }
            case 2: {
                const int32_t id = pickId(in);
                const float value = pickValue(in);
                // The result is not looked at; a differing outcome has to show in the parameter
                // comparison below.
                rig.viaBuffers.setParam(static_cast<JitterquellParam>(id), value);
                setParamBoth(rig, id, value);
                checkSameParams(rig.viaBuffers, rig.direct);
                break;
            }
            case 3: {
                const int32_t id = pickId(in);
                JitterquellParams p;
                // Record and offsets are read right before `getParam`, with no changing call in
                // between, so even the processing time must match.
                rig.direct.getParams(p);
                float dX = 0.0f, dY = 0.0f, dA = 0.0f;
                rig.direct.getOffsets(dX, dY, dA);
                const float got = rig.direct.getParam(static_cast<JitterquellParam>(id));
                JQ_FUZZ_CHECK(sameBits(got, expectedGetParam(id, p, dX, dY, dA)));
                break;
            }
            case 4: {
                const JitterquellParams record = pickRecord(in);
                JitterquellParams before;
                rig.direct.getParams(before);
                const bool a = rig.viaBuffers.init(record);
                const bool b = rig.direct.init(record);
                JQ_FUZZ_CHECK(a == b && b == validRecord(record));
                JitterquellParams after;
                rig.direct.getParams(after);
                // An accepted record must be stored as given, and a refused one must leave the
                // earlier parameters in place.
                JQ_FUZZ_CHECK(sameParams(after, b ? record : before));
                checkSameParams(rig.viaBuffers, rig.direct);
                break;
            }
            case 5: {
                const int32_t id = pickId(in);
                // Command identifiers come from the same picker as parameters, so many fall
                // outside RESET to OFF and must be refused by both.
                const bool a = rig.viaBuffers.executeCommand(static_cast<JitterquellCommand>(id));
                const bool b = rig.direct.executeCommand(static_cast<JitterquellCommand>(id));
                JQ_FUZZ_CHECK(a == b && b == (id >= RESET && id <= OFF));
                checkSameParams(rig.viaBuffers, rig.direct);
                break;
            }
            default:
                stabiliseBoth(rig, in);
                checkSameParams(rig.viaBuffers, rig.direct);
                break;
        }
    }
    return 0;
}
