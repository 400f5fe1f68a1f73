// Motion estimation of type 0: the SSE2 kernels beside the plain code.
#pragma once

#include <cstddef>

namespace qv {
namespace quell {

/// cross = current x conj(previous) for the values [0, n) of count interleaved complex
/// values, two at a time, where n is count rounded down to even; returns n.
size_t crossMultiplySse2(const float* current, const float* previous, float* cross, size_t count);

/// Raises best to the largest of values [0, n), where n is count rounded down to a multiple of
/// 4, as a scan keeping the first strict maximum would (NaN never replaces it); returns n.
size_t largestOfFoursSse2(const float* values, size_t count, float& best);

/// Index of the first value in [0, n) equal to target, where n is count rounded down to a
/// multiple of 4; count when there is none.
size_t firstEqualOfFoursSse2(const float* values, size_t count, float target);

}  // namespace quell
}  // namespace qv
