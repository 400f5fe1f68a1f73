// 256-bit row kernels of the affine warp, eight destination pixels at a time; called only
// where the processor has AVX2.
#include <algorithm>
#include <cstring>

#include "AffineWarpKernels.h"
#include "SimdDispatch.h"

namespace qv {
namespace quell {

#if JQ_HAVE_AVX2

namespace {

struct Lanes {
    __m256i sx;       // left source column
    __m256i sy;       // top source row
    __m256i weightX;  // (32 - fx) in the low 16 bits, fx in the high 16 bits
    __m256i weightY;  // the same for fy
    int inside;       // bit i set where pixel i may take the vector path
};

// Positions and weights of pixels x .. x + 7. A pixel takes the vector path
// where its neighbourhood is inside the source with lastX as the largest left column.
JQ_AVX2 inline Lanes lanesAt(const WarpRowJob& job, int x, int lastX) {
    const __m256i rowX = _mm256_set1_epi32(job.rowX);
    const __m256i rowY = _mm256_set1_epi32(job.rowY);
    const __m256i X = _mm256_srai_epi32(
        _mm256_add_epi32(rowX,
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(job.columnX + x))),
        kWarpCoordBits - kWarpFracBits);
    const __m256i Y = _mm256_srai_epi32(
        _mm256_add_epi32(rowY,
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(job.columnY + x))),
        kWarpCoordBits - kWarpFracBits);
    const __m256i sx = _mm256_srai_epi32(X, kWarpFracBits);
    const __m256i sy = _mm256_srai_epi32(Y, kWarpFracBits);
    const __m256i minusOne = _mm256_set1_epi32(-1);
    const __m256i in = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(sx, minusOne),
                         _mm256_cmpgt_epi32(_mm256_set1_epi32(lastX + 1), sx)),
        _mm256_and_si256(_mm256_cmpgt_epi32(sy, minusOne),
                         _mm256_cmpgt_epi32(_mm256_set1_epi32(job.srcHeight - 1), sy)));
    const __m256i mask = _mm256_set1_epi32((1 << kWarpFracBits) - 1);
    const __m256i one = _mm256_set1_epi32(1 << kWarpFracBits);
    const __m256i fx = _mm256_and_si256(X, mask);
    const __m256i fy = _mm256_and_si256(Y, mask);
    Lanes lanes;
    lanes.sx = sx;
    lanes.sy = sy;
    lanes.weightX = _mm256_or_si256(_mm256_sub_epi32(one, fx), _mm256_slli_epi32(fx, 16));
    lanes.weightY = _mm256_or_si256(_mm256_sub_epi32(one, fy), _mm256_slli_epi32(fy, 16));
    lanes.inside = _mm256_movemask_ps(_mm256_castsi256_ps(in));
    return lanes;
}

// Bilinear value of pairs holding (left, right) source bytes of the top and bottom rows as
// 16-bit halves. The weights of (fx, fy) are the products of (32 - f, f) times 32, so the
// reference's (sum + 2^14) >> 15 is (sum / 32 + 2^9) >> 10, computed here in two steps with
// the row sums (at most 255 * 32) held in 16 bits.
JQ_AVX2 inline __m256i blend(__m256i top, __m256i bottom, const Lanes& lanes) {
    const __m256i t = _mm256_madd_epi16(top, lanes.weightX);
    const __m256i b = _mm256_madd_epi16(bottom, lanes.weightX);
    const __m256i sum =
        _mm256_madd_epi16(_mm256_or_si256(t, _mm256_slli_epi32(b, 16)), lanes.weightY);
    return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(1 << 9)), 10);
}

JQ_AVX2 inline __m256i gather(const uint8_t* base, __m256i offset) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), offset, 1);
}

// Byte offsets of the top-left source pixels, for the gathers.
JQ_AVX2 inline __m256i sourceOffsets(const WarpRowJob& job, const Lanes& lanes, int cn) {
    const __m256i column =
        cn == 1 ? lanes.sx : _mm256_add_epi32(lanes.sx, _mm256_add_epi32(lanes.sx, lanes.sx));
    return _mm256_add_epi32(
        _mm256_mullo_epi32(lanes.sy, _mm256_set1_epi32(static_cast<int>(job.srcStep))), column);
}

// Stores the first twelve bytes of each 128-bit half: the 24 bytes of eight 3-byte pixels.
JQ_AVX2 inline void storeTwelvePairs(__m256i pixels, uint8_t* d) {
    const __m128i low = _mm256_castsi256_si128(pixels);
    const __m128i high = _mm256_extracti128_si256(pixels, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), low);
    const int32_t lowTail = _mm_extract_epi32(low, 2);
    std::memcpy(d + 8, &lowTail, 4);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 12), high);
    const int32_t highTail = _mm_extract_epi32(high, 2);
    std::memcpy(d + 20, &highTail, 4);
}

// The smallest value of each 128-bit half, in all its lanes.
JQ_AVX2 inline __m256i halfMinimum(__m256i v) {
    const __m256i m = _mm256_min_epi32(v, _mm256_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm256_min_epi32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
}

// The usual case of a small rotation: the four pixels of each 128-bit half read their
// neighbourhoods from within a few columns and one row of the half's top-left neighbour.
// Then one 16-byte segment per source row and half holds them all, and byte shuffles pick
// the pairs out of it, where gathers would load every pixel on its own.
struct Segments {
    __m256i rows[3];  // segments of the base row and the two below it (the third only if used)
    __m256i dx;       // column of each pixel right of its half's base column
    __m256i lower;    // all ones where a pixel's top row is the base row + 1
    bool twoRows;     // some pixel's top row is the base row + 1
};

// False where the pixels are spread wider than maxDx columns or two rows, or a segment of
// 16 bytes from the base column would leave the source (maxColumn is the largest base
// column allowed). Every pixel must be inside the source.
JQ_AVX2 inline bool segmentsAt(const WarpRowJob& job, const Lanes& lanes, int cn, int maxDx,
                               int maxColumn, Segments& seg) {
    const __m256i baseX = halfMinimum(lanes.sx);
    const __m256i baseY = halfMinimum(lanes.sy);
    seg.dx = _mm256_sub_epi32(lanes.sx, baseX);
    const __m256i dy = _mm256_sub_epi32(lanes.sy, baseY);
    if (!_mm256_testz_si256(_mm256_or_si256(_mm256_andnot_si256(_mm256_set1_epi32(maxDx), seg.dx),
                                            _mm256_andnot_si256(_mm256_set1_epi32(1), dy)),
                            _mm256_set1_epi32(-1))) {
        return false;
    }
    const int x0 = _mm256_cvtsi256_si32(baseX);
    const int x1 = _mm256_extract_epi32(baseX, 4);
    const int y0 = _mm256_cvtsi256_si32(baseY);
    const int y1 = _mm256_extract_epi32(baseY, 4);
    seg.twoRows = !_mm256_testz_si256(dy, dy);
    const int rowCount = seg.twoRows ? 3 : 2;
    if (x0 > maxColumn || x1 > maxColumn || y0 + rowCount > job.srcHeight ||
        y1 + rowCount > job.srcHeight) {
        return false;
    }
    const uint8_t* p0 = job.src + y0 * job.srcStep + static_cast<ptrdiff_t>(x0) * cn;
    const uint8_t* p1 = job.src + y1 * job.srcStep + static_cast<ptrdiff_t>(x1) * cn;
    for (int r = 0; r < rowCount; ++r) {
        seg.rows[r] = _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + r * job.srcStep))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + r * job.srcStep)), 1);
    }
    seg.lower = _mm256_cmpgt_epi32(dy, _mm256_setzero_si256());
    return true;
}

// Top and bottom pairs of the shuffle control picked from the segments.
JQ_AVX2 inline void segmentPairs(const Segments& seg, __m256i control, __m256i& top,
                                 __m256i& bottom) {
    const __m256i a = _mm256_shuffle_epi8(seg.rows[0], control);
    const __m256i b = _mm256_shuffle_epi8(seg.rows[1], control);
    if (!seg.twoRows) {
        top = a;
        bottom = b;
        return;
    }
    const __m256i c = _mm256_shuffle_epi8(seg.rows[2], control);
    top = _mm256_blendv_epi8(a, b, seg.lower);
    bottom = _mm256_blendv_epi8(b, c, seg.lower);
}

// Shuffle control putting bytes first and first + step of each pixel's segment offset
// `bytes` into the two 16-bit halves of its lane (the high bytes zero).
JQ_AVX2 inline __m256i pairControl(__m256i bytes, int first, int step) {
    return _mm256_add_epi32(
        _mm256_or_si256(bytes, _mm256_slli_epi32(bytes, 16)),
        _mm256_set1_epi32(static_cast<int>(0x80008000u) + first + ((first + step) << 16)));
}

// Sixteen bytes from low in the low half and sixteen from high in the high half.
JQ_AVX2 inline __m256i loadHalves(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// The commonest case of all, a shift with at most a slight turn: in each 128-bit half the
// four pixels read four neighbouring source pixels of one row pair, left to right. Then the
// half's twelve destination bytes are blended straight from the interleaved source bytes:
// byte j takes source bytes j and j + 3 of both rows, with its pixel's weights. The sums are
// the ones blend() forms, (left (32 - fx) + right fx) (32 - fy) + (...) fy, so the bytes are
// the same. False, with nothing written, where the pixels are laid out otherwise or the 19
// source bytes of a row would pass the row's end.
JQ_AVX2 inline bool blendAdjacent(const WarpRowJob& job, const Lanes& lanes, uint8_t* d) {
    const __m256i firstX = _mm256_shuffle_epi32(lanes.sx, 0);
    const __m256i firstY = _mm256_shuffle_epi32(lanes.sy, 0);
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3);
    const __m256i adjacent =
        _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_sub_epi32(lanes.sx, firstX), steps),
                         _mm256_cmpeq_epi32(lanes.sy, firstY));
    if (_mm256_movemask_epi8(adjacent) != -1) {
        return false;
    }
    const int x0 = _mm256_cvtsi256_si32(lanes.sx);
    const int x1 = _mm256_extract_epi32(lanes.sx, 4);
    if (x0 > job.srcWidth - 7 || x1 > job.srcWidth - 7) {
        return false;
    }
    const uint8_t* p0 = job.src + _mm256_cvtsi256_si32(lanes.sy) * job.srcStep + 3 * x0;
    const uint8_t* p1 = job.src + _mm256_extract_epi32(lanes.sy, 4) * job.srcStep + 3 * x1;
    const ptrdiff_t step = job.srcStep;
    const __m256i topLeft = loadHalves(p0, p1);
    const __m256i topRight = loadHalves(p0 + 3, p1 + 3);
    const __m256i bottomLeft = loadHalves(p0 + step, p1 + step);
    const __m256i bottomRight = loadHalves(p0 + step + 3, p1 + step + 3);

    // Horizontal weights (32 - fx, fx) of byte j's pixel j / 3 as signed bytes: from the low
    // bytes of the 16-bit halves of weightX, bytes 0..7 and then 8..15 of each half.
    const __m256i firstBytes = _mm256_setr_epi8(0, 2, 0, 2, 0, 2, 4, 6, 4, 6, 4, 6, 8, 10, 8, 10, 0,
                                                2, 0, 2, 0, 2, 4, 6, 4, 6, 4, 6, 8, 10, 8, 10);
    const __m256i lastBytes =
        _mm256_setr_epi8(8, 10, 12, 14, 12, 14, 12, 14, 12, 14, 12, 14, 12, 14, 12, 14, 8, 10, 12,
                         14, 12, 14, 12, 14, 12, 14, 12, 14, 12, 14, 12, 14);
    const __m256i weightLow = _mm256_shuffle_epi8(lanes.weightX, firstBytes);
    const __m256i weightHigh = _mm256_shuffle_epi8(lanes.weightX, lastBytes);
    const __m256i topLow = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(topLeft, topRight), weightLow);
    const __m256i topHigh =
        _mm256_maddubs_epi16(_mm256_unpackhi_epi8(topLeft, topRight), weightHigh);
    const __m256i bottomLow =
        _mm256_maddubs_epi16(_mm256_unpacklo_epi8(bottomLeft, bottomRight), weightLow);
    const __m256i bottomHigh =
        _mm256_maddubs_epi16(_mm256_unpackhi_epi8(bottomLeft, bottomRight), weightHigh);

    // Vertical weights (32 - fy, fy) of the pixels of bytes 0..3, 4..7 and 8..11.
    const __m256i round = _mm256_set1_epi32(1 << 9);
    const __m256i s0 =
        _mm256_madd_epi16(_mm256_unpacklo_epi16(topLow, bottomLow),
                          _mm256_shuffle_epi32(lanes.weightY, _MM_SHUFFLE(1, 0, 0, 0)));
    const __m256i s1 =
        _mm256_madd_epi16(_mm256_unpackhi_epi16(topLow, bottomLow),
                          _mm256_shuffle_epi32(lanes.weightY, _MM_SHUFFLE(2, 2, 1, 1)));
    const __m256i s2 =
        _mm256_madd_epi16(_mm256_unpacklo_epi16(topHigh, bottomHigh),
                          _mm256_shuffle_epi32(lanes.weightY, _MM_SHUFFLE(3, 3, 3, 2)));
    const __m256i v0 = _mm256_srli_epi32(_mm256_add_epi32(s0, round), 10);
    const __m256i v1 = _mm256_srli_epi32(_mm256_add_epi32(s1, round), 10);
    const __m256i v2 = _mm256_srli_epi32(_mm256_add_epi32(s2, round), 10);
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(v0, v1), _mm256_packs_epi32(v2, v2));
    storeTwelvePairs(bytes, d);
    return true;
}

}  // namespace

namespace {

// Eight pixels of a one-byte image: the neighbourhoods from segments of the source rows, or
// gathered one by one, or pixel by pixel where one of them leaves the source.
JQ_AVX2 inline void grayEight(const WarpRowJob& job, int x) {
    // Four bytes are read from each row at the left column: the vector path keeps them inside
    // the source row.
    const int lastX = job.srcWidth - 4;
    const Lanes lanes = lanesAt(job, x, lastX);
    if (lanes.inside != 0xff) {
        for (int i = 0; i < 8; ++i) {
            warpPixel(job, x + i, 1);
        }
        return;
    }
    __m256i top;
    __m256i bottom;
    Segments seg;
    if (segmentsAt(job, lanes, 1, 7, job.srcWidth - 16, seg)) {
        segmentPairs(seg, pairControl(seg.dx, 0, 1), top, bottom);
    } else {
        const __m256i pairs =
            _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1,
                             4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
        const __m256i offset = sourceOffsets(job, lanes, 1);
        top = _mm256_shuffle_epi8(gather(job.src, offset), pairs);
        bottom = _mm256_shuffle_epi8(gather(job.src + job.srcStep, offset), pairs);
    }
    const __m256i v = blend(top, bottom, lanes);
    const __m256i words = _mm256_packs_epi32(v, v);
    const __m256i bytes = _mm256_packus_epi16(words, words);
    const int32_t low = _mm_cvtsi128_si32(_mm256_castsi256_si128(bytes));
    const int32_t high = _mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
    std::memcpy(job.dst + x, &low, 4);
    std::memcpy(job.dst + x + 4, &high, 4);
}

// Sixteen pixels whose neighbourhoods lie side by side: their left source columns are
// consecutive and their top rows one or two neighbours, the case of a shift with at most a
// slight turn. fx and fy hold the pixels' fractions in 16-bit lanes, pixels 0..7 in the low
// 128 bits and 8..15 in the high ones; lower is all ones in the lanes of pixels whose top row
// is the upper row + 1. x0 and y0 are the left column and the upper row of the neighbourhoods.
struct Adjacent {
    __m256i fx;
    __m256i fy;
    __m256i lower;
    int x0;
    int y0;
    bool twoRows;  // some pixel's top row is the upper row + 1
};

// What the loop over a row's groups of sixteen reads of the job, held in locals so that it
// stays in registers.
struct FastRow {
    const uint8_t* src;
    ptrdiff_t step;
    int srcWidth;
    int srcHeight;
    uint8_t* dst;
    int32_t rowX;
    int32_t rowY;
    const int32_t* columnX;
    const int32_t* columnY;
    const int16_t* coarseX;
    const int16_t* fineX;
    const int16_t* coarseY;
    const int16_t* fineY;
};

// True when the reference's 32-bit sums of the row's positions and the steps of its first and
// last columns do not wrap around: the steps run one way, so no sum between them wraps.
inline bool rowSumsExact(const WarpRowJob& job) {
    const int last = job.width - 1;
    for (int64_t sum :
         {int64_t{job.rowX} + job.columnX[0], int64_t{job.rowX} + job.columnX[last],
          int64_t{job.rowY} + job.columnY[0], int64_t{job.rowY} + job.columnY[last]}) {
        if (sum != static_cast<int32_t>(sum)) {
            return false;
        }
    }
    return true;
}

// What a group of kWarpGroup pixels shares: the whole source position of its first pixel, the
// upper of the rows its pixels' neighbourhoods start on, and the offsets that turn the column
// tables into positions relative to that pixel and row (see relativePositions).
struct GroupHead {
    int sx;
    int upper;
    bool twoRows;
    __m256i offsetX;
    __m256i offsetY;
};

// The head of the group at x (a multiple of kWarpGroup); false where its neighbourhoods and
// `extra` source pixels right of the last one would leave the source. The reference's
// position (row + column) >> 5 is (row >> 5) + (column >> 5) + (((row & 31) + (column & 31))
// >> 5) wherever its 32-bit sum does not wrap: the tables hold column >> 5 less that of the
// group's first column (coarse) and column & 31 (fine), and the offsets hold the rest.
JQ_AVX2 inline bool groupHeadAt(const FastRow& row, int x, int extra, GroupHead& head) {
    const int shift = kWarpCoordBits - kWarpFracBits;
    const int32_t mask = (1 << kWarpFracBits) - 1;
    const int32_t px = warpWrapAdd(row.rowX, row.columnX[x]) >> shift;
    const int32_t py = warpWrapAdd(row.rowY, row.columnY[x]) >> shift;
    head.sx = px >> kWarpFracBits;
    const int syFirst = py >> kWarpFracBits;
    const int syLast =
        (warpWrapAdd(row.rowY, row.columnY[x + kWarpGroup - 1]) >> shift) >> kWarpFracBits;
    head.upper = std::min(syFirst, syLast);
    head.twoRows = syFirst != syLast;
    // Columns sx .. sx + kWarpGroup + extra, rows upper .. upper + 1 (or + 2).
    if (head.sx < 0 || head.sx > row.srcWidth - kWarpGroup - 1 - extra || head.upper < 0 ||
        head.upper > row.srcHeight - (head.twoRows ? 3 : 2)) {
        return false;
    }
    const int32_t carryX = ((row.rowX & mask) + row.fineX[x]) >> kWarpFracBits;
    const int32_t carryY = ((row.rowY & mask) + row.fineY[x]) >> kWarpFracBits;
    head.offsetX =
        _mm256_set1_epi16(static_cast<int16_t>(px - carryX - (head.sx << kWarpFracBits)));
    head.offsetY =
        _mm256_set1_epi16(static_cast<int16_t>(py - carryY - (head.upper << kWarpFracBits)));
    return true;
}

// Positions (1/32 pixels) of pixels x .. x + 15 relative to the group head's pixel (or row);
// rest is the row position & 31 in every lane.
JQ_AVX2 inline __m256i relativePositions(const int16_t* coarse, const int16_t* fine, __m256i rest,
                                         __m256i offset, int x) {
    const __m256i carries = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(fine + x)), rest),
        kWarpFracBits);
    return _mm256_add_epi16(
        _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(coarse + x)), carries),
        offset);
}

// False where the sixteen pixels from x, `first` pixels into the group of `head`, are laid out
// otherwise.
JQ_AVX2 inline bool adjacentAt(const FastRow& row, const GroupHead& head, __m256i restX,
                               __m256i restY, int x, int first, Adjacent& a) {
    const __m256i relX = relativePositions(row.coarseX, row.fineX, restX, head.offsetX, x);
    const __m256i relY = relativePositions(row.coarseY, row.fineY, restY, head.offsetY, x);
    const __m256i below = _mm256_srai_epi16(relY, kWarpFracBits);
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i columns =
        _mm256_add_epi16(_mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                         _mm256_set1_epi16(static_cast<int16_t>(first)));
    const __m256i laid =
        _mm256_and_si256(_mm256_cmpeq_epi16(_mm256_srai_epi16(relX, kWarpFracBits), columns),
                         _mm256_cmpeq_epi16(_mm256_max_epu16(below, one), one));
    if (_mm256_movemask_epi8(laid) != -1) {
        return false;
    }
    const __m256i mask = _mm256_set1_epi16((1 << kWarpFracBits) - 1);
    a.fx = _mm256_and_si256(relX, mask);
    a.fy = _mm256_and_si256(relY, mask);
    a.lower = _mm256_sub_epi16(_mm256_setzero_si256(), below);
    a.x0 = head.sx + first;
    a.y0 = head.upper;
    a.twoRows = head.twoRows;
    return true;
}

// Runs Sixteen on every block of sixteen pixels of the row's whole groups that lies side by
// side, and lists the other blocks' indices in `others` (room for width / 16); returns their
// count. The loop makes no call, so that its constants stay in registers.
template <typename Sixteen>
JQ_AVX2 inline int adjacentBlocks(const WarpRowJob& job, int extra, uint16_t* others) {
    constexpr int kBlocks = kWarpGroup / 16;
    const int groups = job.width / kWarpGroup;
    int count = 0;
    if (job.coarseX == nullptr || !rowSumsExact(job)) {
        for (int b = 0; b < groups * kBlocks; ++b) {
            others[count++] = static_cast<uint16_t>(b);
        }
        return count;
    }
    const FastRow row{job.src,   job.srcStep, job.srcWidth, job.srcHeight, job.dst,
                      job.rowX,  job.rowY,    job.columnX,  job.columnY,   job.coarseX,
                      job.fineX, job.coarseY, job.fineY};
    const int16_t mask = (1 << kWarpFracBits) - 1;
    const __m256i restX = _mm256_set1_epi16(static_cast<int16_t>(job.rowX & mask));
    const __m256i restY = _mm256_set1_epi16(static_cast<int16_t>(job.rowY & mask));
    for (int g = 0; g < groups; ++g) {
        const int x = g * kWarpGroup;
        GroupHead head;
        const bool inside = groupHeadAt(row, x, extra, head);
        for (int k = 0; k < kBlocks; ++k) {
            Adjacent a;
            if (inside && adjacentAt(row, head, restX, restY, x + 16 * k, 16 * k, a)) {
                Sixteen::run(row, x + 16 * k, a);
            } else {
                others[count++] = static_cast<uint16_t>(g * kBlocks + k);
            }
        }
    }
    return count;
}

// The top and bottom rows of each pixel's neighbourhood, from the values r0, r1, r2 of its
// half's upper row and the two below.
JQ_AVX2 inline void pickRows(const Adjacent& a, __m256i r0, __m256i r1, __m256i r2, __m256i& top,
                             __m256i& bottom) {
    top = _mm256_blendv_epi8(r0, r1, a.lower);
    bottom = _mm256_blendv_epi8(r1, r2, a.lower);
}

// The horizontal weights (32 - fx, fx) of 16-bit fractions as a byte pair per lane, for
// _mm256_maddubs_epi16 against (left, right) byte pairs.
JQ_AVX2 inline __m256i byteWeights(__m256i f) {
    return _mm256_or_si256(_mm256_sub_epi16(_mm256_set1_epi16(1 << kWarpFracBits), f),
                           _mm256_slli_epi16(f, 8));
}

// (32 - fy, fy) of 16-bit fractions as 16-bit pairs in 32-bit lanes: the lanes' low four
// fractions of each half (low) and their high four (high).
JQ_AVX2 inline void wordWeights(__m256i f, __m256i& low, __m256i& high) {
    const __m256i rest = _mm256_sub_epi16(_mm256_set1_epi16(1 << kWarpFracBits), f);
    low = _mm256_unpacklo_epi16(rest, f);
    high = _mm256_unpackhi_epi16(rest, f);
}

// The reference's rounding of the sums of the weights' products: (sum + 2^9) >> 10 (see blend).
JQ_AVX2 inline __m256i roundSums(__m256i sums) {
    return _mm256_srli_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(1 << 9)), 10);
}

// The (left, right) byte pairs of a row of a one-byte image, pixels 0..7 of each half: the
// bytes at the halves' left columns and the next, interleaved.
JQ_AVX2 inline __m256i bytePairs(const uint8_t* q) {
    return _mm256_unpacklo_epi8(loadHalves(q, q + 8), loadHalves(q + 1, q + 9));
}

// Sixteen adjacent pixels of a one-byte image: the (left, right) byte pairs of each row are
// the bytes at the left column and the next, interleaved; the horizontal blend of a row is one
// byte multiply-add, the vertical one a word multiply-add of the two rows' values.
struct GraySixteen {
    JQ_AVX2 static void run(const FastRow& row, int x, const Adjacent& a) {
        const ptrdiff_t step = row.step;
        const uint8_t* p = row.src + a.y0 * step + a.x0;
        __m256i top = bytePairs(p);
        __m256i bottom = bytePairs(p + step);
        if (a.twoRows) {
            pickRows(a, top, bottom, bytePairs(p + 2 * step), top, bottom);
        }
        const __m256i wx = byteWeights(a.fx);
        const __m256i t = _mm256_maddubs_epi16(top, wx);
        const __m256i b = _mm256_maddubs_epi16(bottom, wx);
        __m256i wyLow;
        __m256i wyHigh;
        wordWeights(a.fy, wyLow, wyHigh);
        const __m256i low = roundSums(_mm256_madd_epi16(_mm256_unpacklo_epi16(t, b), wyLow));
        const __m256i high = roundSums(_mm256_madd_epi16(_mm256_unpackhi_epi16(t, b), wyHigh));
        const __m256i values = _mm256_packs_epi32(low, high);
        const __m256i bytes =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(values, values), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row.dst + x), _mm256_castsi256_si128(bytes));
    }
};

// Room for the blocks of sixteen of the widest row the kernels take (sides below 32767).
constexpr int kMostBlocks = 32768 / 16;

}  // namespace

JQ_AVX2 void warpSpanGrayAvx2(const WarpRowJob& job, int begin, int end) {
    int x = begin;
    for (; x + 8 <= end; x += 8) {
        grayEight(job, x);
    }
    for (; x < end; ++x) {
        warpPixel(job, x, 1);
    }
}

JQ_AVX2 void warpRowGrayAvx2(const WarpRowJob& job) {
    // A block's loads take sixteen bytes from its left column + 8 and from the next: eight
    // source pixels beyond its seventeenth.
    uint16_t others[kMostBlocks];
    const int count = adjacentBlocks<GraySixteen>(job, 8, others);
    for (int i = 0; i < count; ++i) {
        warpSpanGrayAvx2(job, others[i] * 16, others[i] * 16 + 16);
    }
    warpSpanGrayAvx2(job, job.width / kWarpGroup * kWarpGroup, job.width);
}

namespace {

// Eight pixels of a two-byte image, gathered: the four bytes at a pixel's left column hold both
// channels of the left and the right neighbour.
JQ_AVX2 inline void pairEight(const WarpRowJob& job, int x) {
    const Lanes lanes = lanesAt(job, x, job.srcWidth - 2);
    if (lanes.inside != 0xff) {
        for (int i = 0; i < 8; ++i) {
            warpPixel(job, x + i, 2);
        }
        return;
    }
    const __m256i offset = _mm256_add_epi32(
        _mm256_mullo_epi32(lanes.sy, _mm256_set1_epi32(static_cast<int>(job.srcStep))),
        _mm256_add_epi32(lanes.sx, lanes.sx));
    const __m256i top = gather(job.src, offset);
    const __m256i bottom = gather(job.src + job.srcStep, offset);
    // Bytes c0 c1 d0 d1 of a lane: channel 0 as (c0, d0), channel 1 as (c1, d1).
    const __m256i c0Pick =
        _mm256_setr_epi8(0, -1, 2, -1, 4, -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1, 0, -1, 2, -1, 4,
                         -1, 6, -1, 8, -1, 10, -1, 12, -1, 14, -1);
    const __m256i c1Pick = _mm256_add_epi8(c0Pick, _mm256_set1_epi32(0x00010001));
    const __m256i c0 =
        blend(_mm256_shuffle_epi8(top, c0Pick), _mm256_shuffle_epi8(bottom, c0Pick), lanes);
    const __m256i c1 =
        blend(_mm256_shuffle_epi8(top, c1Pick), _mm256_shuffle_epi8(bottom, c1Pick), lanes);
    const __m256i pixels = _mm256_or_si256(c0, _mm256_slli_epi32(c1, 8));
    const __m256i words =
        _mm256_permute4x64_epi64(_mm256_packus_epi32(pixels, pixels), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(job.dst + 2 * x), _mm256_castsi256_si128(words));
}

// Sixteen adjacent pixels of a two-byte image: byte j of a half's sixteen destination bytes
// takes source bytes j and j + 2 of both rows, with its pixel j / 2's weights.
struct PairSixteen {
    JQ_AVX2 static void run(const FastRow& row, int x, const Adjacent& a) {
        const ptrdiff_t step = row.step;
        const uint8_t* p0 = row.src + a.y0 * step + 2 * a.x0;
        const uint8_t* p8 = p0 + 16;
        const __m256i wx = byteWeights(a.fx);
        const __m256i wxLow = _mm256_unpacklo_epi16(wx, wx);   // pixels 0..3 (8..11), each twice
        const __m256i wxHigh = _mm256_unpackhi_epi16(wx, wx);  // pixels 4..7 (12..15)
        __m256i r[3][2];  // per row: the (left, right) byte pairs of bytes 0..7 and 8..15
        const int rows = a.twoRows ? 3 : 2;
        for (int i = 0; i < rows; ++i) {
            const __m256i left = loadHalves(p0 + i * step, p8 + i * step);
            const __m256i right = loadHalves(p0 + i * step + 2, p8 + i * step + 2);
            r[i][0] = _mm256_unpacklo_epi8(left, right);
            r[i][1] = _mm256_unpackhi_epi8(left, right);
        }
        __m256i top[2] = {r[0][0], r[0][1]};
        __m256i bottom[2] = {r[1][0], r[1][1]};
        if (a.twoRows) {
            // The row masks of pixels 0..3 and 4..7, each pixel's lane twice.
            Adjacent half = a;
            half.lower = _mm256_unpacklo_epi16(a.lower, a.lower);
            pickRows(half, r[0][0], r[1][0], r[2][0], top[0], bottom[0]);
            half.lower = _mm256_unpackhi_epi16(a.lower, a.lower);
            pickRows(half, r[0][1], r[1][1], r[2][1], top[1], bottom[1]);
        }
        const __m256i tLow = _mm256_maddubs_epi16(top[0], wxLow);
        const __m256i tHigh = _mm256_maddubs_epi16(top[1], wxHigh);
        const __m256i bLow = _mm256_maddubs_epi16(bottom[0], wxLow);
        const __m256i bHigh = _mm256_maddubs_epi16(bottom[1], wxHigh);
        __m256i wyLow;
        __m256i wyHigh;
        wordWeights(a.fy, wyLow, wyHigh);  // pixels 0..3 and 4..7 of each half
        const __m256i s0 = roundSums(_mm256_madd_epi16(_mm256_unpacklo_epi16(tLow, bLow),
                                                       _mm256_unpacklo_epi32(wyLow, wyLow)));
        const __m256i s1 = roundSums(_mm256_madd_epi16(_mm256_unpackhi_epi16(tLow, bLow),
                                                       _mm256_unpackhi_epi32(wyLow, wyLow)));
        const __m256i s2 = roundSums(_mm256_madd_epi16(_mm256_unpacklo_epi16(tHigh, bHigh),
                                                       _mm256_unpacklo_epi32(wyHigh, wyHigh)));
        const __m256i s3 = roundSums(_mm256_madd_epi16(_mm256_unpackhi_epi16(tHigh, bHigh),
                                                       _mm256_unpackhi_epi32(wyHigh, wyHigh)));
        const __m256i bytes =
            _mm256_packus_epi16(_mm256_packs_epi32(s0, s1), _mm256_packs_epi32(s2, s3));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.dst + 2 * x), bytes);
    }
};

}  // namespace

JQ_AVX2 void warpSpanPairAvx2(const WarpRowJob& job, int begin, int end) {
    int x = begin;
    for (; x + 8 <= end; x += 8) {
        pairEight(job, x);
    }
    for (; x < end; ++x) {
        warpPixel(job, x, 2);
    }
}

JQ_AVX2 void warpRowPairAvx2(const WarpRowJob& job) {
    // Sixteen bytes from the left column and from the next pixel's: they end within the block's
    // seventeenth source pixel, which its last neighbourhood reads anyway.
    uint16_t others[kMostBlocks];
    const int count = adjacentBlocks<PairSixteen>(job, 0, others);
    for (int i = 0; i < count; ++i) {
        warpSpanPairAvx2(job, others[i] * 16, others[i] * 16 + 16);
    }
    warpSpanPairAvx2(job, job.width / kWarpGroup * kWarpGroup, job.width);
}

JQ_AVX2 void warpRowColorAvx2(const WarpRowJob& job) {
    // Bytes 0..3 and 2..5 from the left pixel of each row: inside the row whenever the pixel
    // is written at all.
    const int lastX = job.srcWidth - 2;
    // From bytes 0..3 (c0 c1 c2 d0) and 2..5 (c2 d0 d1 d2) of a neighbourhood row: channel 0
    // as (c0, d0), channel 2 as (c2, d2), channel 1 as (c1, d1).
    const __m256i outer =
        _mm256_setr_epi8(0, -1, 3, -1, 4, -1, 7, -1, 8, -1, 11, -1, 12, -1, 15, -1, 0, -1, 3, -1, 4,
                         -1, 7, -1, 8, -1, 11, -1, 12, -1, 15, -1);
    const __m256i middleLeft =
        _mm256_setr_epi8(1, -1, -1, -1, 5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1, 1, -1, -1, -1,
                         5, -1, -1, -1, 9, -1, -1, -1, 13, -1, -1, -1);
    const __m256i middleRight =
        _mm256_setr_epi8(-1, -1, 2, -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1, -1, -1, 2,
                         -1, -1, -1, 6, -1, -1, -1, 10, -1, -1, -1, 14, -1);
    // Three bytes of each 32-bit lane, packed to twelve bytes per 128-bit half.
    const __m256i packed = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                                            0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    for (; x + 8 <= job.width; x += 8) {
        const Lanes lanes = lanesAt(job, x, lastX);
        if (lanes.inside != 0xff) {
            for (int i = 0; i < 8; ++i) {
                warpPixel(job, x + i, 3);
            }
            continue;
        }
        if (blendAdjacent(job, lanes, job.dst + 3 * x)) {
            continue;
        }
        __m256i c0;
        __m256i c1;
        __m256i c2;
        Segments seg;
        if (segmentsAt(job, lanes, 3, 3, job.srcWidth - 6, seg)) {
            const __m256i bytes = _mm256_add_epi32(seg.dx, _mm256_add_epi32(seg.dx, seg.dx));
            __m256i top;
            __m256i bottom;
            segmentPairs(seg, pairControl(bytes, 0, 3), top, bottom);
            c0 = blend(top, bottom, lanes);
            segmentPairs(seg, pairControl(bytes, 1, 3), top, bottom);
            c1 = blend(top, bottom, lanes);
            segmentPairs(seg, pairControl(bytes, 2, 3), top, bottom);
            c2 = blend(top, bottom, lanes);
        } else {
            const uint8_t* top = job.src;
            const uint8_t* bottom = job.src + job.srcStep;
            const __m256i offset = sourceOffsets(job, lanes, 3);
            const __m256i t0 = gather(top, offset);
            const __m256i t2 = gather(top + 2, offset);
            const __m256i b0 = gather(bottom, offset);
            const __m256i b2 = gather(bottom + 2, offset);
            c0 = blend(_mm256_shuffle_epi8(t0, outer), _mm256_shuffle_epi8(b0, outer), lanes);
            c2 = blend(_mm256_shuffle_epi8(t2, outer), _mm256_shuffle_epi8(b2, outer), lanes);
            c1 = blend(_mm256_or_si256(_mm256_shuffle_epi8(t0, middleLeft),
                                       _mm256_shuffle_epi8(t2, middleRight)),
                       _mm256_or_si256(_mm256_shuffle_epi8(b0, middleLeft),
                                       _mm256_shuffle_epi8(b2, middleRight)),
                       lanes);
        }
        const __m256i pixels = _mm256_shuffle_epi8(
            _mm256_or_si256(c0,
                            _mm256_or_si256(_mm256_slli_epi32(c1, 8), _mm256_slli_epi32(c2, 16))),
            packed);
        storeTwelvePairs(pixels, job.dst + 3 * x);
    }
    for (; x < job.width; ++x) {
        warpPixel(job, x, 3);
    }
}

#else

void warpRowGrayAvx2(const WarpRowJob& job) {
    warpRowGrayScalar(job);
}

void warpRowPairAvx2(const WarpRowJob& job) {
    warpRowPairScalar(job);
}

void warpSpanGrayAvx2(const WarpRowJob& job, int begin, int end) {
    for (int x = begin; x < end; ++x) {
        warpPixel(job, x, 1);
    }
}

void warpSpanPairAvx2(const WarpRowJob& job, int begin, int end) {
    for (int x = begin; x < end; ++x) {
        warpPixel(job, x, 2);
    }
}

void warpRowColorAvx2(const WarpRowJob& job) {
    warpRowColorScalar(job);
}

#endif

}  // namespace quell
}  // namespace qv
