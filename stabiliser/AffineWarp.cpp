// The affine warp of the frame transformation: fixed-point source positions, row kernels
// chosen by instruction set, and the once-per-process proof that they give cv::warpAffine's
// bytes.
#include "AffineWarp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "AffineWarpKernels.h"

namespace qv {
namespace quell {

void warpRowGrayScalar(const WarpRowJob& job) {
    for (int x = 0; x < job.width; ++x) {
        warpPixel(job, x, 1);
    }
}

void warpRowColorScalar(const WarpRowJob& job) {
    for (int x = 0; x < job.width; ++x) {
        warpPixel(job, x, 3);
    }
}

void warpRowPairScalar(const WarpRowJob& job) {
    for (int x = 0; x < job.width; ++x) {
        warpPixel(job, x, 2);
    }
}

namespace {

using WarpRowKernel = void (*)(const WarpRowJob&);

// No 128-bit kernels: the SSE2 level takes the plain ones. The AVX-512 level has kernels of its
// own for one- and two-byte pixels and takes the AVX2 ones for three.
WarpRowKernel rowKernel(SimdLevel level, int channels) {
    if (level >= SimdLevel::Avx512 && channels < 3) {
        return channels == 1 ? warpRowGrayAvx512 : warpRowPairAvx512;
    }
    if (level >= SimdLevel::Avx2) {
        switch (channels) {
            case 1:
                return warpRowGrayAvx2;
            case 2:
                return warpRowPairAvx2;
            default:
                return warpRowColorAvx2;
        }
    }
    switch (channels) {
        case 1:
            return warpRowGrayScalar;
        case 2:
            return warpRowPairScalar;
        default:
            return warpRowColorScalar;
    }
}

constexpr int kCoordScale = 1 << kWarpCoordBits;
// Half a sampling step, added to every row position so that the shift rounds.
constexpr int kRoundDelta = kCoordScale / (1 << kWarpFracBits) / 2;

}  // namespace

bool warpAffineOwn(const cv::Mat& src, cv::Mat& dst, const double m[6],
                   std::vector<int32_t>& columns, SimdLevel level) {
    const int type = src.type();
    if ((type != CV_8UC1 && type != CV_8UC2 && type != CV_8UC3) || dst.type() != type ||
        dst.size() != src.size() || src.empty() || !simdSupported(level)) {
        return false;
    }
    // Source positions are kept in 16 bits and byte offsets in 32 bits.
    if (src.cols >= 32767 || src.rows >= 32767 ||
        static_cast<double>(src.step) * src.rows >= 2147483647.0) {
        return false;
    }
    const int width = dst.cols;
    const int height = dst.rows;

    // The inverse transformation (destination to source) in double, in the reference's order
    // of operations.
    double inv[6] = {m[0], m[1], m[2], m[3], m[4], m[5]};
    double det = inv[0] * inv[4] - inv[1] * inv[3];
    det = det != 0 ? 1. / det : 0;
    const double a11 = inv[4] * det;
    const double a22 = inv[0] * det;
    inv[0] = a11;
    inv[1] *= -det;
    inv[3] *= -det;
    inv[4] = a22;
    const double b1 = -inv[0] * inv[2] - inv[1] * inv[5];
    const double b2 = -inv[3] * inv[2] - inv[4] * inv[5];
    inv[2] = b1;
    inv[5] = b2;

    // Two int32 steps per column, then the four int16 tables of the vector kernels.
    columns.resize(4 * static_cast<size_t>(width));
    int32_t* columnX = columns.data();
    int32_t* columnY = columnX + width;
    for (int x = 0; x < width; ++x) {
        columnX[x] = cv::saturate_cast<int>(inv[0] * x * kCoordScale);
        columnY[x] = cv::saturate_cast<int>(inv[3] * x * kCoordScale);
    }
    int16_t* coarseX = reinterpret_cast<int16_t*>(columnY + width);
    int16_t* fineX = coarseX + width;
    int16_t* coarseY = fineX + width;
    int16_t* fineY = coarseY + width;
    bool coarseFits = true;
    for (int x = 0; x < width; ++x) {
        const int group = x - x % kWarpGroup;
        const int32_t cx = (columnX[x] >> kWarpFracBits) - (columnX[group] >> kWarpFracBits);
        const int32_t cy = (columnY[x] >> kWarpFracBits) - (columnY[group] >> kWarpFracBits);
        coarseFits = coarseFits && std::abs(cx) < 16384 && std::abs(cy) < 16384;
        coarseX[x] = static_cast<int16_t>(cx);
        coarseY[x] = static_cast<int16_t>(cy);
        fineX[x] = static_cast<int16_t>(columnX[x] & ((1 << kWarpFracBits) - 1));
        fineY[x] = static_cast<int16_t>(columnY[x] & ((1 << kWarpFracBits) - 1));
    }

    const WarpRowKernel kernel = rowKernel(level, src.channels());
    WarpRowJob base{};
    base.src = src.data;
    base.srcStep = static_cast<ptrdiff_t>(src.step);
    base.srcWidth = src.cols;
    base.srcHeight = src.rows;
    base.width = width;
    base.columnX = columnX;
    base.columnY = columnY;
    if (coarseFits) {
        base.coarseX = coarseX;
        base.fineX = fineX;
        base.coarseY = coarseY;
        base.fineY = fineY;
    }
    // The same stripes as cv::warpAffine: one per 64 Ki destination pixels at most.
    cv::parallel_for_(
        cv::Range(0, height),
        [&](const cv::Range& rows) {
            WarpRowJob job = base;
            for (int y = rows.start; y < rows.end; ++y) {
                job.dst = dst.ptr(y);
                job.rowX = warpWrapAdd(cv::saturate_cast<int>((inv[1] * y + inv[2]) * kCoordScale),
                                       kRoundDelta);
                job.rowY = warpWrapAdd(cv::saturate_cast<int>((inv[4] * y + inv[5]) * kCoordScale),
                                       kRoundDelta);
                kernel(job);
            }
        },
        static_cast<double>(dst.total()) / static_cast<double>(1 << 16));
    return true;
}

namespace {

constexpr int kLevels = 4;

// Warps a scene with fine grain and a saturated block through transformations that reach
// many weights, the unwritten edges, positions beyond the 16- and 32-bit ranges, zooms in
// and out, every path of the vector kernels and their tails, and compares every byte with
// cv::warpAffine's.
bool ownWarpMatchesReference(SimdLevel level, int channels) {
    const cv::Size sizes[] = {{61, 37}, {64, 48}, {2, 9}, {97, 23}};
    const double z = 1.07;  // a zoom in, turned a little
    const double u = 0.93;  // a zoom out
    const double transforms[][6] = {
        {1, 0, 0.37, 0, 1, -0.61},
        {std::cos(0.2), -std::sin(0.2), 3.3, std::sin(0.2), std::cos(0.2), -2.1},
        {std::cos(-0.013), -std::sin(-0.013), -0.4, std::sin(-0.013), std::cos(-0.013), 0.9},
        {std::cos(1e-5), -std::sin(1e-5), 17.03, std::sin(1e-5), std::cos(1e-5), -9.49},
        {std::cos(0.9), -std::sin(0.9), 20.5, std::sin(0.9), std::cos(0.9), -7.25},
        {0.97, 0.031, 1e9, -0.029, 1.01, -3.5},
        {1, 0, -40000.25, 0, 1, 12.75},
        {z * std::cos(0.01), -z * std::sin(0.01), -2.3, z * std::sin(0.01), z * std::cos(0.01),
         -1.6},
        {u, 0, 2.45, 0, u, 1.35},
        {1.6, 0.1, -20.2, -0.1, 1.6, -11.7},
    };
    std::vector<int32_t> columns;
    cv::RNG rng(0xa11e);
    for (const cv::Size& size : sizes) {
        const int type = CV_8UC(channels);
        cv::Mat src(size, type);
        rng.fill(src, cv::RNG::UNIFORM, 0, 256);
        src(cv::Rect(0, 0, size.width / 2, size.height / 2)).setTo(cv::Scalar::all(255));
        for (const double* t : transforms) {
            cv::Mat own(size, type, cv::Scalar::all(77));
            cv::Mat reference = own.clone();
            const cv::Mat m(2, 3, CV_64F, const_cast<double*>(t));
            cv::warpAffine(src, reference, m, size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
            if (!warpAffineOwn(src, own, t, columns, level)) {
                return false;
            }
            if (std::memcmp(own.data, reference.data, own.total() * own.elemSize()) != 0) {
                return false;
            }
        }
    }
    return true;
}

// Per level, per pixel size (1, 2 and 3 bytes): the kernels proven once in the process. A
// check that cannot run counts as a mismatch: every call of that level and pixel size then
// goes to cv::warpAffine.
const std::array<std::array<bool, 3>, kLevels>& provenKernels() {
    static const std::array<std::array<bool, 3>, kLevels> proven = [] {
        std::array<std::array<bool, 3>, kLevels> result{};
        for (int level = 0; level < kLevels; ++level) {
            for (int channels = 1; channels <= 3; ++channels) {
                const SimdLevel simd = static_cast<SimdLevel>(level);
                try {
                    result[static_cast<size_t>(level)][static_cast<size_t>(channels - 1)] =
                        simdSupported(simd) && ownWarpMatchesReference(simd, channels);
                } catch (const std::exception&) {
                    result[static_cast<size_t>(level)][static_cast<size_t>(channels - 1)] = false;
                }
            }
        }
        return result;
    }();
    return proven;
}

}  // namespace

bool ownWarpInUse(int channels) {
    if (channels < 1 || channels > 3) {
        return false;
    }
    return provenKernels()[static_cast<size_t>(simdLevel())][static_cast<size_t>(channels - 1)];
}

bool ownWarpInUse() {
    return ownWarpInUse(1) && ownWarpInUse(2) && ownWarpInUse(3);
}

void warpAffineTransparent(const cv::Mat& src, cv::Mat& dst, const double m[6],
                           std::vector<int32_t>& columns) {
    if (ownWarpInUse(src.channels()) && warpAffineOwn(src, dst, m, columns, simdLevel())) {
        return;
    }
    const cv::Mat transform(2, 3, CV_64F, const_cast<double*>(m));
    cv::warpAffine(src, dst, transform, dst.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT,
                   cv::Scalar());
}

}  // namespace quell
}  // namespace qv
