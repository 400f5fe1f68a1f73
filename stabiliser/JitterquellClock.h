#pragma once

#include <cstdint>

namespace qv {
namespace quell {

/// Wall-clock time as a 64-bit count of 100-nanosecond ticks.
int64_t clockTicks();

/// A duration in 100-nanosecond ticks as whole microseconds, truncated toward zero.
inline int64_t ticksToMicroseconds(int64_t ticks) {
    return ticks / 10;
}

}  // namespace quell
}  // namespace qv
