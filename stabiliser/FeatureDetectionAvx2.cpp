// The AVX2 kernel of block-corner feature detection: block sums, responses and selection in
// one pass.
#include "FeatureDetection.h"
#include "SimdDispatch.h"

#include <algorithm>

namespace qv {
namespace quell {

#if JQ_HAVE_AVX2

namespace {

// Two 16-byte loads, p and p + second, in the low and high lanes.
JQ_AVX2 inline __m256i loadLanes(const uint8_t* p, int second) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + second));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// For each 128-bit lane of a row's bytes, the sums p0 + p1 and p2 of its four blocks.
JQ_AVX2 inline __m256i blockPairs(const uint8_t* p, int second, __m256i spread) {
    return _mm256_maddubs_epi16(_mm256_shuffle_epi8(loadLanes(p, second), spread),
                                _mm256_set1_epi8(1));
}

// Sums sixteen blocks whose pixels start at row0, row1 and row2 (48 bytes each) into out.
// Each 128-bit lane takes four blocks (12 bytes) of a row: the bytes are spread into groups
// of three and a zero, pmaddubsw adds the pairs, the three rows are added, and pmaddwd adds
// the two halves of each block. The last lane loads the 16 bytes that end with the last
// block, so nothing past the sixteenth block is read.
JQ_AVX2 inline void sumSixteenBlocks(const uint8_t* row0, const uint8_t* row1, const uint8_t* row2,
                                     uint16_t* out) {
    const __m256i spreadA = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                             0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m256i spreadB =
        _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1, 7, 8, 9,
                         -1, 10, 11, 12, -1, 13, 14, 15, -1);
    // Blocks 0-3 | 4-7 from bytes 0 and 12, blocks 8-11 | 12-15 from bytes 24 and 32.
    const __m256i a = _mm256_add_epi16(
        _mm256_add_epi16(blockPairs(row0, 12, spreadA), blockPairs(row1, 12, spreadA)),
        blockPairs(row2, 12, spreadA));
    const __m256i b = _mm256_add_epi16(
        _mm256_add_epi16(blockPairs(row0 + 24, 8, spreadB), blockPairs(row1 + 24, 8, spreadB)),
        blockPairs(row2 + 24, 8, spreadB));
    const __m256i ones16 = _mm256_set1_epi16(1);
    // int32 sums packed to blocks 0-3 8-11 | 4-7 12-15, then put in order.
    const __m256i packed =
        _mm256_packus_epi32(_mm256_madd_epi16(a, ones16), _mm256_madd_epi16(b, ones16));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
}

JQ_AVX2 inline __m256i load16(const uint16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Class of v against the centre's band: +1 darker (v < low), -1 brighter (v > high),
// 0 similar.
JQ_AVX2 inline __m256i classOf16(__m256i v, __m256i low, __m256i high) {
    return _mm256_sub_epi16(_mm256_cmpgt_epi16(v, high), _mm256_cmpgt_epi16(low, v));
}

JQ_AVX2 inline __m256i same16(__m256i x, __m256i y) {
    return _mm256_cmpeq_epi16(x, y);
}

// Both of the same class, and that class not similar.
JQ_AVX2 inline __m256i pairHolds16(__m256i x, __m256i y) {
    return _mm256_andnot_si256(_mm256_cmpeq_epi16(x, _mm256_setzero_si256()),
                               _mm256_cmpeq_epi16(x, y));
}

JQ_AVX2 inline __m256i and16(__m256i x, __m256i y) {
    return _mm256_and_si256(x, y);
}

JQ_AVX2 inline __m256i add16(__m256i x, __m256i y) {
    return _mm256_add_epi16(x, y);
}

// a where mask is set, b elsewhere.
JQ_AVX2 inline __m256i pick16(__m256i mask, __m256i a, __m256i b) {
    return _mm256_blendv_epi8(b, a, mask);
}

// neighbourhoodResponse for sixteen neighbourhoods side by side, without branches, like
// responsesOfEight. A class is one int16 per lane (+1, -1 or 0), so two blocks have the same
// class when their lanes are equal. Reads eighteen sums of each row.
JQ_AVX2 inline __m256i responsesOfSixteen(const uint16_t* top, const uint16_t* mid,
                                          const uint16_t* bot) {
    const __m256i tl = load16(top);
    const __m256i t = load16(top + 1);
    const __m256i tr = load16(top + 2);
    const __m256i l = load16(mid);
    const __m256i centre = load16(mid + 1);
    const __m256i r = load16(mid + 2);
    const __m256i bl = load16(bot);
    const __m256i b = load16(bot + 1);
    const __m256i br = load16(bot + 2);

    const __m256i contrast = _mm256_set1_epi16(kContrast);
    const __m256i low = _mm256_sub_epi16(centre, contrast);   // v + 45 < centre <=> v < low
    const __m256i high = _mm256_add_epi16(centre, contrast);  // v > centre + 45 <=> v > high
    const __m256i cTL = classOf16(tl, low, high), cT = classOf16(t, low, high);
    const __m256i cTR = classOf16(tr, low, high), cL = classOf16(l, low, high);
    const __m256i cR = classOf16(r, low, high), cBL = classOf16(bl, low, high);
    const __m256i cB = classOf16(b, low, high), cBR = classOf16(br, low, high);

    // Sums of three along each side, shared by the eight patterns.
    const __m256i topRow = add16(add16(tl, t), tr);
    const __m256i bottomRow = add16(add16(bl, b), br);
    const __m256i leftColumn = add16(add16(tl, l), bl);
    const __m256i rightColumn = add16(add16(tr, r), br);
    const __m256i leftRight = add16(l, r);
    const __m256i topBottom = add16(t, b);

    // Pair 1: TR and BL.
    const __m256i pair1 = pairHolds16(cTR, cBL);
    const __m256i tl1 = same16(cTR, cTL);
    const __m256i ok1 = pick16(tl1, and16(same16(cTR, cT), same16(cTR, cL)),
                               and16(and16(same16(cTR, cBR), same16(cTR, cR)), same16(cTR, cB)));
    const __m256i sum1 = pick16(tl1, add16(add16(topRow, l), bl), add16(add16(rightColumn, b), bl));
    // Pair 2: TL and BR.
    const __m256i pair2 = pairHolds16(cTL, cBR);
    const __m256i bl2 = same16(cTL, cBL);
    const __m256i ok2 = pick16(bl2, and16(same16(cTL, cL), same16(cTL, cB)),
                               and16(and16(same16(cTL, cTR), same16(cTL, cT)), same16(cTL, cR)));
    const __m256i sum2 = pick16(bl2, add16(add16(leftColumn, b), br), add16(add16(topRow, r), br));
    // Pair 3: T and B.
    const __m256i pair3 = pairHolds16(cT, cB);
    const __m256i r3 = same16(cT, cR);
    const __m256i ok3 = pick16(r3, and16(same16(cT, cTR), same16(cT, cBR)),
                               and16(and16(same16(cT, cL), same16(cT, cTL)), same16(cT, cBL)));
    const __m256i sum3 = pick16(r3, add16(rightColumn, topBottom), add16(leftColumn, topBottom));
    // Pair 4: L and R.
    const __m256i pair4 = pairHolds16(cL, cR);
    const __m256i b4 = same16(cL, cB);
    const __m256i ok4 = pick16(b4, and16(same16(cL, cBL), same16(cL, cBR)),
                               and16(and16(same16(cL, cT), same16(cL, cTL)), same16(cL, cTR)));
    const __m256i sum4 = pick16(b4, add16(bottomRow, leftRight), add16(topRow, leftRight));

    // The first pair that holds decides.
    const __m256i ok =
        pick16(pair1, ok1, pick16(pair2, ok2, pick16(pair3, ok3, and16(pair4, ok4))));
    const __m256i sum = pick16(pair1, sum1, pick16(pair2, sum2, pick16(pair3, sum3, sum4)));
    // sum / 5 for 0 <= sum < 65536: (sum * 52429) >> 18.
    const __m256i mean = _mm256_srli_epi16(_mm256_mulhi_epu16(sum, _mm256_set1_epi16(-13107)), 2);
    return and16(ok, _mm256_abs_epi16(_mm256_sub_epi16(mean, centre)));
}

// Block sums, responses and selection in one pass down the grid: block row r is summed, then
// the responses of row r - 2 are computed from the three rows just summed, and each response
// row updates the per-column maximum of its cell row (with the first row that reached it).
// At the end of a cell row, each cell's winner follows from its columns: the largest
// maximum, the first row among equal maxima, then the first column; that is the first
// strict maximum in row-by-row scan order. Needs 18 <= blocksAcross <= kMaxFusedAcross and
// blocksDown <= kMaxFusedDown.
}  // namespace

JQ_AVX2 void detectFusedAvx2(const uint8_t* pixels, uint32_t width, uint32_t blocksAcross,
                             uint32_t blocksDown, uint32_t cellWidth, uint32_t cellHeight,
                             uint16_t* sums, uint16_t* response, std::vector<cv::Point2f>& points) {
    alignas(32) uint16_t columnMax[kMaxFusedAcross];
    alignas(32) int16_t columnRow[kMaxFusedAcross];
    const size_t across = blocksAcross;
    const int64_t rowStartEnd = static_cast<int64_t>(blocksDown) - cellHeight - 2;
    const int64_t colStartEnd = static_cast<int64_t>(blocksAcross) - cellWidth - 2;
    // Response rows and columns that some cell covers.
    const uint32_t cellRows =
        rowStartEnd > 0 ? static_cast<uint32_t>((rowStartEnd + cellHeight - 1) / cellHeight) : 0;
    const uint32_t cellColumns =
        colStartEnd > 0 ? static_cast<uint32_t>((colStartEnd + cellWidth - 1) / cellWidth) : 0;
    const uint32_t coveredRows = cellColumns > 0 ? cellRows * cellHeight : 0;

    const uint32_t lastSums = blocksAcross - 16;
    const uint32_t lastResponses = blocksAcross - 18;
    for (uint32_t r = 0; r < blocksDown; ++r) {
        const uint8_t* row0 = pixels + static_cast<size_t>(3 * r) * width;
        const uint8_t* row1 = row0 + width;
        const uint8_t* row2 = row1 + width;
        uint16_t* sumRow = sums + r * across;
        // The last group of sixteen overlaps the one before; it writes the same sums again.
        for (uint32_t c = 0;; c += 16) {
            c = std::min(c, lastSums);
            sumSixteenBlocks(row0 + 3 * c, row1 + 3 * c, row2 + 3 * c, sumRow + c);
            if (c == lastSums) {
                break;
            }
        }
        if (r < 2) {
            continue;
        }

        const uint32_t rr = r - 2;
        const uint16_t* top = sums + rr * across;
        const uint16_t* mid = top + across;
        const uint16_t* bot = mid + across;
        uint16_t* out = response + rr * across;
        const bool covered = rr < coveredRows;
        const bool firstOfCellRow = rr % cellHeight == 0;
        const __m256i rowIndex = _mm256_set1_epi16(static_cast<int16_t>(rr));
        for (uint32_t c = 0;; c += 16) {
            c = std::min(c, lastResponses);
            const __m256i v = responsesOfSixteen(top + c, mid + c, bot + c);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c), v);
            if (covered) {
                __m256i* maxAt = reinterpret_cast<__m256i*>(columnMax + c);
                __m256i* rowAt = reinterpret_cast<__m256i*>(columnRow + c);
                if (firstOfCellRow) {
                    _mm256_storeu_si256(maxAt, v);
                    _mm256_storeu_si256(rowAt, rowIndex);
                } else {
                    // Responses are at most 9 x 255: signed comparisons hold.
                    const __m256i best = _mm256_loadu_si256(maxAt);
                    const __m256i greater = _mm256_cmpgt_epi16(v, best);
                    _mm256_storeu_si256(maxAt, _mm256_max_epi16(v, best));
                    _mm256_storeu_si256(
                        rowAt, _mm256_blendv_epi8(_mm256_loadu_si256(rowAt), rowIndex, greater));
                }
            }
            if (c == lastResponses) {
                break;
            }
        }
        out[blocksAcross - 2] = 0;
        out[blocksAcross - 1] = 0;

        if (covered && rr % cellHeight == cellHeight - 1) {
            for (uint32_t cell = 0; cell < cellColumns; ++cell) {
                uint16_t best = 0;
                int16_t bestRow = 0;
                uint32_t bestCol = 0;
                const uint32_t end = (cell + 1) * cellWidth;
                for (uint32_t c = cell * cellWidth; c < end; ++c) {
                    if (columnMax[c] > best || (columnMax[c] == best && columnRow[c] < bestRow)) {
                        best = columnMax[c];
                        bestRow = columnRow[c];
                        bestCol = c;
                    }
                }
                if (best > 0) {
                    points.emplace_back(static_cast<float>(3 * bestCol + 1),
                                        static_cast<float>(3 * bestRow + 1));
                }
            }
        }
    }
    std::fill(response + (blocksDown - 2) * across, response + blocksDown * across, uint16_t{0});
}

#else

void detectFusedAvx2(const uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint16_t*,
                     uint16_t*, std::vector<cv::Point2f>&) {}

#endif

}  // namespace quell
}  // namespace qv
