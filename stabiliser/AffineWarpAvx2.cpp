// 256-bit row kernels of the affine warp, eight destination pixels at a time; called only
// where the processor has AVX2.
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

JQ_AVX2 void warpRowGrayAvx2(const WarpRowJob& job) {
    // Four bytes are read from each row at the left column: the vector path keeps them inside
    // the source row.
    const int lastX = job.srcWidth - 4;
    const __m256i pairs =
        _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1, 1, -1, 4,
                         -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1);
    int x = 0;
    for (; x + 8 <= job.width; x += 8) {
        const Lanes lanes = lanesAt(job, x, lastX);
        if (lanes.inside != 0xff) {
            for (int i = 0; i < 8; ++i) {
                warpPixel(job, x + i, 1);
            }
            continue;
        }
        __m256i top;
        __m256i bottom;
        Segments seg;
        if (segmentsAt(job, lanes, 1, 7, job.srcWidth - 16, seg)) {
            segmentPairs(seg, pairControl(seg.dx, 0, 1), top, bottom);
        } else {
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
    for (; x < job.width; ++x) {
        warpPixel(job, x, 1);
    }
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

JQ_AVX2 void warpRowPairAvx2(const WarpRowJob& job) {
    for (int x = 0; x < job.width; ++x) {
        warpPixel(job, x, 2);
    }
}

#else

void warpRowGrayAvx2(const WarpRowJob& job) {
    warpRowGrayScalar(job);
}

void warpRowPairAvx2(const WarpRowJob& job) {
    warpRowPairScalar(job);
}

void warpRowColorAvx2(const WarpRowJob& job) {
    warpRowColorScalar(job);
}

#endif

}  // namespace quell
}  // namespace qv
