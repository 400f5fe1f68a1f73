/*
 * Supplies the start and end times from which the stabiliser derives its processing time.
 */
#include "JitterquellClock.h"

#include <chrono>
#include <ratio>

namespace qv {
namespace quell {

int64_t clockTicks() {
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    // Truncates to whole ticks: 250 nanoseconds give 2.
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace quell
}  // namespace qv
