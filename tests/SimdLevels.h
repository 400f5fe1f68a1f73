#pragma once

// Runs a test on every instruction-set path: the levels to parameterise over, their names,
// and a guard that forces one for a scope.
#include <string>

#include <gtest/gtest.h>

#include "SimdDispatch.h"

namespace qv {
namespace quell {

/// Every level; a test skips the ones the processor lacks.
const SimdLevel kSimdLevels[] = {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2,
                                 SimdLevel::Avx512};

/// Forces a level for its lifetime and restores the one before.
class ScopedSimdLevel {
public:
    explicit ScopedSimdLevel(SimdLevel level) : previous_(setSimdLevel(level)) {}
    ~ScopedSimdLevel() { setSimdLevel(previous_); }
    ScopedSimdLevel(const ScopedSimdLevel&) = delete;
    ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;

private:
    SimdLevel previous_;
};

inline std::string simdName(SimdLevel level) {
    return simdLevelName(level);
}

}  // namespace quell
}  // namespace qv

/// Skips the test when the processor cannot run level's paths, else forces the level for
/// the rest of the test.
#define JQ_FORCE_SIMD_LEVEL(level)                                                               \
    if (!::qv::quell::simdSupported(level)) {                                                    \
        GTEST_SKIP() << "the processor has no " << ::qv::quell::simdLevelName(level) << " path"; \
    }                                                                                            \
    const ::qv::quell::ScopedSimdLevel jqForcedSimdLevel(level)
