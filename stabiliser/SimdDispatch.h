// Which instruction-set paths the optimised stages take.
//
// The level is decided once per process: the best the processor supports, lowered by the
// environment variable JQ_SIMD (scalar, sse2, avx2 or avx512; any other value is ignored). Every
// stage with an optimised path asks simdLevel() on each call and takes the widest path the
// level allows; every path gives the same bytes as the plain code. Tests force a level with
// setSimdLevel to compare each path with the plain one.
//
// Kernels of an instruction set live in their own files beside the stage (FeatureTrackingAvx2.cpp
// and the like). Their functions carry JQ_AVX2 (or JQ_SSSE3, JQ_AVX512), a per-function target,
// rather than the file being compiled with -mavx2: inline functions of the standard library and of
// OpenCV that such a file instantiates must stay baseline code, since the linker keeps one
// copy of each for the whole library.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define JQ_HAVE_AVX2 1
#define JQ_HAVE_SSE2 1
#define JQ_AVX2 __attribute__((target("avx2")))
#define JQ_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vnni,avx512vbmi")))
#define JQ_SSSE3 __attribute__((target("ssse3")))
#else
#define JQ_HAVE_AVX2 0
#define JQ_HAVE_SSE2 0
#endif

namespace qv {
namespace quell {

/// Instruction-set paths, each including the ones below it. Sse2 covers the 128-bit paths:
/// SSE2, and SSSE3 byte shuffles where the processor has them. Avx512 needs AVX-512 F, BW,
/// VL, VNNI and VBMI; the stages without kernels of their own for it take their AVX2 paths.
enum class SimdLevel { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512 = 3 };

/// The level the optimised stages use now.
SimdLevel simdLevel();

/// Forces a level, clamped to what the processor supports; returns the previous level. For
/// tests, which compare each path with the plain one.
SimdLevel setSimdLevel(SimdLevel level);

/// True when the processor (and the system) can run the paths of level.
bool simdSupported(SimdLevel level);

/// True when the current level allows the SSSE3 byte shuffles and the processor has them.
bool simdSsse3();

/// The level's name as JQ_SIMD spells it: "scalar", "sse2", "avx2" or "avx512".
const char* simdLevelName(SimdLevel level);

}  // namespace quell
}  // namespace qv
