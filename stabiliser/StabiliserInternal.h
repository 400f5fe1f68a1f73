#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qv {
namespace quell {

/// Truncates toward zero to int32; NaN and values outside the int32 range give the most
/// negative int32, which every caller treats as "not representable".
inline int32_t truncateToInt32(double value) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

/// Clamps a measured motion to +-limit; a value equal to the limit is kept.
inline double clampToLimit(double value, double limit) {
    if (std::fabs(value) > limit) {
        return value > 0.0 ? limit : -limit;
    }
    return value;
}

/// Truncates a parameter value toward zero; false for NaN or a value outside int32.
inline bool truncateParam(float value, int32_t& out) {
    const double t = std::trunc(static_cast<double>(value));
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) {
        return false;
    }
    out = static_cast<int32_t>(t);
    return true;
}

/// Makes OpenCV's similarity fit once in the process, so that its one-time set-up does not
/// fall on a frame; the stabiliser's constructor calls it.
void primeSimilarityFit();

}  // namespace quell
}  // namespace qv
