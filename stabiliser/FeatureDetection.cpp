// Block-corner feature detection on 3 x 3 block sums.
// The AVX2 and SSE2 kernels are in FeatureDetectionAvx2.cpp and FeatureDetectionSse2.cpp.
#include "FeatureDetection.h"
#include "JitterquellOpenCv.h"
#include "SimdDispatch.h"
#include "StabiliserInternal.h"

#include <algorithm>
#include <cstdlib>

namespace qv {
namespace quell {

namespace {

// Fewer blocks than this across or down leave no selection cell.
constexpr uint32_t kCellsPerSide = 14;

enum BlockClass : int32_t { SIMILAR = 0, DARKER = 1, BRIGHTER = 2 };

inline int32_t classOf(int32_t v, int32_t centre) {
    if (v + kContrast < centre) {
        return DARKER;
    }
    if (v > centre + kContrast) {
        return BRIGHTER;
    }
    return SIMILAR;
}

// Side of a selection cell in blocks: the fourteenth of the block count, rounded up to the
// next integer unless it is already a multiple of 3.
inline uint32_t cellSide(uint32_t blocks) {
    const uint32_t q = blocks / kCellsPerSide;
    return q % 3 == 0 ? q : q + 1;
}

// Sums the nine pixels of every whole 3 x 3 block into a row-major grid of blocksAcross:
// the three rows are added column by column first (a loop the compiler vectorises), then
// each three column sums make a block. Integer sums: the order does not matter.
void sumBlocks(const uint8_t* pixels, uint32_t width, uint32_t blocksAcross, uint32_t blocksDown,
               uint16_t* sums) {
    constexpr uint32_t kChunk = 512;  // blocks per pass over a stack buffer of column sums
    uint16_t columns[3 * kChunk];
    for (uint32_t r = 0; r < blocksDown; ++r) {
        const uint8_t* row0 = pixels + static_cast<size_t>(3 * r) * width;
        const uint8_t* row1 = row0 + width;
        const uint8_t* row2 = row1 + width;
        uint16_t* out = sums + static_cast<size_t>(r) * blocksAcross;
        for (uint32_t first = 0; first < blocksAcross; first += kChunk) {
            const uint32_t blocks = std::min(kChunk, blocksAcross - first);
            const uint32_t x0 = 3 * first;
            for (uint32_t i = 0; i < 3 * blocks; ++i) {
                columns[i] = static_cast<uint16_t>(row0[x0 + i] + row1[x0 + i] + row2[x0 + i]);
            }
            for (uint32_t c = 0; c < blocks; ++c) {
                out[first + c] =
                    static_cast<uint16_t>(columns[3 * c] + columns[3 * c + 1] + columns[3 * c + 2]);
            }
        }
    }
}

// Response of the neighbourhood centred on a block, 0 when it is rejected. The neighbours
// are TL T TR / L R / BL B BR around the centre sum C. The four pair tests are tried in
// order and the first that holds decides alone.
uint16_t neighbourhoodResponse(int32_t tl, int32_t t, int32_t tr, int32_t l, int32_t centre,
                               int32_t r, int32_t bl, int32_t b, int32_t br) {
    const int32_t cTL = classOf(tl, centre);
    const int32_t cT = classOf(t, centre);
    const int32_t cTR = classOf(tr, centre);
    const int32_t cL = classOf(l, centre);
    const int32_t cR = classOf(r, centre);
    const int32_t cBL = classOf(bl, centre);
    const int32_t cB = classOf(b, centre);
    const int32_t cBR = classOf(br, centre);

    int32_t sum = 0;  // the five block sums of the accepted pattern
    if (cTR != SIMILAR && cTR == cBL) {
        const int32_t k = cTR;
        if (cTL == k) {
            if (cT != k || cL != k) {
                return 0;
            }
            sum = tl + t + tr + l + bl;
        } else {
            if (cBR != k || cR != k || cB != k) {
                return 0;
            }
            sum = tr + r + br + b + bl;
        }
    } else if (cTL != SIMILAR && cTL == cBR) {
        const int32_t k = cTL;
        if (cBL == k) {
            if (cL != k || cB != k) {
                return 0;
            }
            sum = tl + l + bl + b + br;
        } else {
            if (cTR != k || cT != k || cR != k) {
                return 0;
            }
            sum = tl + t + tr + r + br;
        }
    } else if (cT != SIMILAR && cT == cB) {
        const int32_t k = cT;
        if (cR == k) {
            if (cTR != k || cBR != k) {
                return 0;
            }
            sum = t + tr + r + br + b;
        } else {
            if (cL != k || cTL != k || cBL != k) {
                return 0;
            }
            sum = t + tl + l + bl + b;
        }
    } else if (cL != SIMILAR && cL == cR) {
        const int32_t k = cL;
        if (cB == k) {
            if (cBL != k || cBR != k) {
                return 0;
            }
            sum = l + r + bl + b + br;
        } else {
            if (cT != k || cTL != k || cTR != k) {
                return 0;
            }
            sum = l + r + tl + t + tr;
        }
    } else {
        return 0;
    }
    // Integer mean of the five first, then the distance to the centre.
    return static_cast<uint16_t>(std::abs(sum / 5 - centre));
}

}  // namespace

std::vector<cv::Point2f> JitterquellOpenCv::detectFeatures(const uint8_t* pixels, uint32_t width,
                                                           uint32_t height) {
    std::vector<cv::Point2f> points;
    const uint32_t blocksAcross = width / 3;
    const uint32_t blocksDown = height / 3;
    const uint32_t cellWidth = cellSide(blocksAcross);
    const uint32_t cellHeight = cellSide(blocksDown);
    if (cellWidth == 0 || cellHeight == 0) {
        return points;
    }
    // The scratch arrays hold procWidth x procHeight entries; an image whose block grid
    // would not fit in them, or missing arrays or pixels, yield no points.
    const uint64_t blockCount = static_cast<uint64_t>(blocksAcross) * blocksDown;
    const uint64_t capacity =
        procWidth > 0 && procHeight > 0 ? static_cast<uint64_t>(procWidth) * procHeight : 0;
    if (pixels == nullptr || !blockSums || !cornerResponse || blockCount > capacity) {
        return points;
    }

    uint16_t* const sums = blockSums.get();
    uint16_t* const response = cornerResponse.get();
    const int64_t rowStartEnd = static_cast<int64_t>(blocksDown) - cellHeight - 2;
    const int64_t colStartEnd = static_cast<int64_t>(blocksAcross) - cellWidth - 2;
    if (rowStartEnd > 0 && colStartEnd > 0) {
        // At most one point per cell: the list is allocated once.
        points.reserve(static_cast<size_t>(((rowStartEnd + cellHeight - 1) / cellHeight) *
                                           ((colStartEnd + cellWidth - 1) / cellWidth)));
    }
    const SimdLevel simd = simdLevel();
    if (simd >= SimdLevel::Avx2 && blocksAcross >= 18 && blocksAcross <= kMaxFusedAcross &&
        blocksDown <= kMaxFusedDown) {
        detectFusedAvx2(pixels, width, blocksAcross, blocksDown, cellWidth, cellHeight, sums,
                        response, points);
        return points;
    }

    // Every block sum is written below; of the responses, the last two rows and columns are
    // not, and stay 0.
    sumBlocks(pixels, width, blocksAcross, blocksDown, sums);
    std::fill(response, response + blockCount, uint16_t{0});

    // Entry (r, c) of the responses belongs to the neighbourhood whose top-left block is
    // (r, c), centred on block (r + 1, c + 1).
    const size_t across = blocksAcross;
    for (uint32_t r = 0; r + 2 < blocksDown; ++r) {
        const uint16_t* top = sums + r * across;
        const uint16_t* mid = top + across;
        const uint16_t* bot = mid + across;
        uint16_t* out = response + r * across;
        uint32_t c = 0;
        if (simd != SimdLevel::Scalar) {
            for (; c + 10 <= blocksAcross; c += 8) {
                responsesOfEightSse2(top + c, mid + c, bot + c, out + c);
            }
        }
        for (; c + 2 < blocksAcross; ++c) {
            out[c] = neighbourhoodResponse(top[c], top[c + 1], top[c + 2], mid[c], mid[c + 1],
                                           mid[c + 2], bot[c], bot[c + 1], bot[c + 2]);
        }
    }

    // One point per cell: the strongest response, the first in scan order among equals.
    for (int64_t rowStart = 0; rowStart < rowStartEnd; rowStart += cellHeight) {
        for (int64_t colStart = 0; colStart < colStartEnd; colStart += cellWidth) {
            uint16_t best = 0;
            int64_t bestRow = 0;
            int64_t bestCol = 0;
            for (int64_t r = rowStart; r < rowStart + cellHeight; ++r) {
                const uint16_t* row = response + r * static_cast<int64_t>(across);
                for (int64_t c = colStart; c < colStart + cellWidth; ++c) {
                    if (row[c] > best) {
                        best = row[c];
                        bestRow = r;
                        bestCol = c;
                    }
                }
            }
            if (best > 0) {
                points.emplace_back(static_cast<float>(3 * bestCol + 1),
                                    static_cast<float>(3 * bestRow + 1));
            }
        }
    }
    return points;
}

}  // namespace quell
}  // namespace qv
