// Frame preparation: the kernels of the 128-bit level beside the plain code. Each does a
// whole number of sixteen-pixel groups and returns the pixels done; the caller does the rest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {
namespace quell {

/// The Y byte of every packed Y, U, V pixel: dst[i] = src[3 i] (SSSE3).
size_t takeEveryThirdByteSsse3(const uint8_t* src, uint8_t* dst, size_t count);

/// out[x] = in[2 x]; reads in[0 .. 2 count - 1] only (SSE2).
size_t takeEverySecondByteSse2(const uint8_t* in, uint8_t* out, size_t count);

/// The Y byte of every second Y, U, V pixel: luma[x] = in[6 x]; reads in[0 .. 6 count - 1]
/// only (SSSE3).
size_t takeEverySecondLumaSsse3(const uint8_t* in, uint8_t* luma, size_t count);

}  // namespace quell
}  // namespace qv
