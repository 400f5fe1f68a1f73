// Row kernels of the affine warp, one set per instruction set: AffineWarp.cpp holds the plain
// ones, AffineWarpAvx2.cpp the 256-bit ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {
namespace quell {

// The fixed-point position of a destination pixel is rowX + columnX[x] (and rowY +
// columnY[x]) in 1/1024 source pixels, rounded to 1/32 by the shift below: the integer part
// picks the 2 x 2 source neighbourhood, the 5-bit fractions pick the bilinear weights.
constexpr int kWarpCoordBits = 10;   // fraction bits of the position sums
constexpr int kWarpFracBits = 5;     // fraction bits of the sampling position
constexpr int kWarpWeightBits = 15;  // fixed-point bits of the bilinear weights

/// One destination row of the warp.
struct WarpRowJob {
    const uint8_t* src;  // first byte of the source image
    ptrdiff_t srcStep;   // bytes per source row
    int srcWidth;        // source pixels per row
    int srcHeight;       // source rows
    uint8_t* dst;        // first byte of the destination row
    int width;           // destination pixels in the row
    int32_t rowX;        // position of the row's column 0, 1/1024 pixels, rounding added
    int32_t rowY;
    const int32_t* columnX;  // position step of each destination column, 1/1024 pixels
    const int32_t* columnY;
    // The same steps split for the 16-bit lanes of the vector kernels: columnX >> 5 less that
    // of the first column of its group of kWarpGroup (coarse, 1/32 pixels), and columnX & 31
    // (fine, 1/1024 pixels). Null when a coarse step does not fit 16 bits.
    const int16_t* coarseX;
    const int16_t* fineX;
    const int16_t* coarseY;
    const int16_t* fineY;
};

/// Columns per group of the coarse steps.
constexpr int kWarpGroup = 32;

void warpRowGrayScalar(const WarpRowJob& job);
void warpRowPairScalar(const WarpRowJob& job);
void warpRowColorScalar(const WarpRowJob& job);
/// The 256-bit kernels; only where simdSupported(SimdLevel::Avx2). Without AVX2 code in the
/// build they run the plain ones.
void warpRowGrayAvx2(const WarpRowJob& job);
void warpRowPairAvx2(const WarpRowJob& job);
void warpRowColorAvx2(const WarpRowJob& job);
/// Pixels begin .. end - 1 of a row by the 256-bit kernels' gathered and per-pixel paths: the
/// wider kernels' way with the pixels they do not take.
void warpSpanGrayAvx2(const WarpRowJob& job, int begin, int end);
void warpSpanPairAvx2(const WarpRowJob& job, int begin, int end);
/// The 512-bit kernels for one- and two-byte pixels; only where
/// simdSupported(SimdLevel::Avx512).
void warpRowGrayAvx512(const WarpRowJob& job);
void warpRowPairAvx512(const WarpRowJob& job);

// The position sums wrap around in 32 bits as the reference's int sums do.
static inline int32_t warpWrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

static inline int warpSaturateShort(int32_t v) {
    return v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
}

// Warps pixel x of the row with cn channels: written only where its whole 2 x 2 neighbourhood
// lies inside the source. The weights of the fractions (fx, fy) are the products of
// (32 - f, f) scaled to 2^15; at (0, 0) the full weight 2^15 does not fit 16 bits and is
// 32767 with 1 on the far corner, which gives the same byte.
static inline void warpPixel(const WarpRowJob& job, int x, int cn) {
    const int32_t X = warpWrapAdd(job.rowX, job.columnX[x]) >> (kWarpCoordBits - kWarpFracBits);
    const int32_t Y = warpWrapAdd(job.rowY, job.columnY[x]) >> (kWarpCoordBits - kWarpFracBits);
    const int sx = warpSaturateShort(X >> kWarpFracBits);
    const int sy = warpSaturateShort(Y >> kWarpFracBits);
    if (static_cast<unsigned>(sx) >= static_cast<unsigned>(job.srcWidth - 1) ||
        static_cast<unsigned>(sy) >= static_cast<unsigned>(job.srcHeight - 1)) {
        return;
    }
    const int fx = X & ((1 << kWarpFracBits) - 1);
    const int fy = Y & ((1 << kWarpFracBits) - 1);
    const int one = 1 << kWarpFracBits;
    int w[4];
    if (fx == 0 && fy == 0) {
        w[0] = (1 << kWarpWeightBits) - 1;
        w[1] = 0;
        w[2] = 0;
        w[3] = 1;
    } else {
        const int scale = 1 << (kWarpWeightBits - 2 * kWarpFracBits);
        w[0] = (one - fx) * (one - fy) * scale;
        w[1] = fx * (one - fy) * scale;
        w[2] = (one - fx) * fy * scale;
        w[3] = fx * fy * scale;
    }
    const uint8_t* s0 = job.src + sy * job.srcStep + static_cast<ptrdiff_t>(sx) * cn;
    const uint8_t* s1 = s0 + job.srcStep;
    uint8_t* d = job.dst + static_cast<ptrdiff_t>(x) * cn;
    for (int k = 0; k < cn; ++k) {
        const int sum = s0[k] * w[0] + s0[k + cn] * w[1] + s1[k] * w[2] + s1[k + cn] * w[3];
        d[k] = static_cast<uint8_t>((sum + (1 << (kWarpWeightBits - 1))) >> kWarpWeightBits);
    }
}

}  // namespace quell
}  // namespace qv
