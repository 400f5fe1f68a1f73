/*
 * Detects once what the processor can run and keeps one process-wide path level, which starts from
 * that result or from JQ_SIMD. Detection feeds the clamp, and the clamp stands before each store
 * of a requested level, so the stored level never exceeds what was detected. Both statics are set
 * up on first use, so no call order is needed.
 */
#include "SimdDispatch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace qv {
namespace quell {

namespace {

struct ProcessorFeatures {
    SimdLevel best = SimdLevel::Scalar;
    bool ssse3 = false;
};

const ProcessorFeatures& processor() {
    static const ProcessorFeatures features = [] {
        ProcessorFeatures f;
#if JQ_HAVE_SSE2
        __builtin_cpu_init();
        // SSE2 belongs to the x86-64 baseline, so it needs no test.
        f.best = SimdLevel::Sse2;
        f.ssse3 = __builtin_cpu_supports("ssse3") != 0;
        // AVX-512 is tested only inside the AVX2 branch, because each level includes the ones
        // below it.
        if (__builtin_cpu_supports("avx2") != 0) {
            f.best = SimdLevel::Avx2;
            // The runtime sets the AVX-512 features only where the system saves the
            // registers they use.
            if (__builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
                __builtin_cpu_supports("avx512vl") != 0 &&
                __builtin_cpu_supports("avx512vnni") != 0 &&
                __builtin_cpu_supports("avx512vbmi") != 0) {
                f.best = SimdLevel::Avx512;
            }
        }
#endif
        return f;
    }();
    return features;
}

// Limits level at both ends: a negative value gives Scalar, and Avx512 on a processor whose best
// is Avx2 gives Avx2.
SimdLevel clampToProcessor(SimdLevel level) {
    if (static_cast<int>(level) < 0) {
        return SimdLevel::Scalar;
    }
    const SimdLevel best = processor().best;
    return static_cast<int>(level) < static_cast<int>(best) ? level : best;
}

// The level JQ_SIMD asks for, or the processor's best when it is unset or unknown.
SimdLevel initialLevel() {
    const char* requested = std::getenv("JQ_SIMD");
    if (requested != nullptr) {
        for (SimdLevel level :
             {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2, SimdLevel::Avx512}) {
            // The match is exact and case-sensitive: "AVX2" fits no name and leaves the
            // processor's best.
            if (std::strcmp(requested, simdLevelName(level)) == 0) {
                return clampToProcessor(level);
            }
        }
    }
    return processor().best;
}

// The environment is read only at the first call; later changes to JQ_SIMD have no effect.
std::atomic<int>& currentLevel() {
    static std::atomic<int> level{static_cast<int>(initialLevel())};
    return level;
}

}  // namespace

SimdLevel simdLevel() {
    // Relaxed order is enough, since the level publishes no other data.
    return static_cast<SimdLevel>(currentLevel().load(std::memory_order_relaxed));
}

SimdLevel setSimdLevel(SimdLevel level) {
    const int previous = currentLevel().exchange(static_cast<int>(clampToProcessor(level)),
                                                 std::memory_order_relaxed);
    return static_cast<SimdLevel>(previous);
}

bool simdSupported(SimdLevel level) {
    return static_cast<int>(level) <= static_cast<int>(processor().best);
}

bool simdSsse3() {
    // SSSE3 is a flag beside the levels, so forcing Scalar must switch it off here.
    return processor().ssse3 && simdLevel() != SimdLevel::Scalar;
}

const char* simdLevelName(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512:
            return "avx512";
        case SimdLevel::Avx2:
            return "avx2";
        case SimdLevel::Sse2:
            return "sse2";
        case SimdLevel::Scalar:
            break;
    }
    return "scalar";
}

}  // namespace quell
}  // namespace qv
