// The SSE2 kernel of block-corner feature detection.
#include "FeatureDetection.h"
#include "SimdDispatch.h"

namespace qv {
namespace quell {

#if JQ_HAVE_SSE2

// neighbourhoodResponse for eight neighbourhoods side by side, without branches: every
// pattern of the decision is evaluated and the first pair test that holds selects its
// result. Block sums are at most 9 x 255, five of them at most 11475: all fit in int16.
// Reads ten sums of each of the three rows, writes eight responses.
void responsesOfEightSse2(const uint16_t* top, const uint16_t* mid, const uint16_t* bot,
                          uint16_t* out) {
    auto load = [](const uint16_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i tl = load(top);
    const __m128i t = load(top + 1);
    const __m128i tr = load(top + 2);
    const __m128i l = load(mid);
    const __m128i centre = load(mid + 1);
    const __m128i r = load(mid + 2);
    const __m128i bl = load(bot);
    const __m128i b = load(bot + 1);
    const __m128i br = load(bot + 2);

    const __m128i contrast = _mm_set1_epi16(kContrast);
    const __m128i low = _mm_sub_epi16(centre, contrast);   // v + 45 < centre <=> v < low
    const __m128i high = _mm_add_epi16(centre, contrast);  // v > centre + 45 <=> v > high
    struct Cls {
        __m128i darker;
        __m128i brighter;
    };
    auto classify = [&](__m128i v) {
        return Cls{_mm_cmplt_epi16(v, low), _mm_cmpgt_epi16(v, high)};
    };
    const Cls cTL = classify(tl), cT = classify(t), cTR = classify(tr), cL = classify(l);
    const Cls cR = classify(r), cBL = classify(bl), cB = classify(b), cBR = classify(br);
    // Same class as k, where k is darker or brighter (never similar).
    auto same = [](const Cls& k, const Cls& x) {
        return _mm_or_si128(_mm_and_si128(k.darker, x.darker),
                            _mm_and_si128(k.brighter, x.brighter));
    };
    auto and3 = [](__m128i a, __m128i b2, __m128i c2) {
        return _mm_and_si128(_mm_and_si128(a, b2), c2);
    };
    auto add5 = [](__m128i a, __m128i b2, __m128i c2, __m128i d, __m128i e) {
        return _mm_add_epi16(_mm_add_epi16(_mm_add_epi16(a, b2), _mm_add_epi16(c2, d)), e);
    };
    // Picks a where mask is set, b2 elsewhere.
    auto pick = [](__m128i mask, __m128i a, __m128i b2) {
        return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b2));
    };

    // Pair 1: TR and BL.
    const __m128i pair1 = same(cTR, cBL);
    const __m128i tl1 = same(cTR, cTL);
    const __m128i ok1 = pick(tl1, _mm_and_si128(same(cTR, cT), same(cTR, cL)),
                             and3(same(cTR, cBR), same(cTR, cR), same(cTR, cB)));
    const __m128i sum1 = pick(tl1, add5(tl, t, tr, l, bl), add5(tr, r, br, b, bl));
    // Pair 2: TL and BR.
    const __m128i pair2 = same(cTL, cBR);
    const __m128i bl2 = same(cTL, cBL);
    const __m128i ok2 = pick(bl2, _mm_and_si128(same(cTL, cL), same(cTL, cB)),
                             and3(same(cTL, cTR), same(cTL, cT), same(cTL, cR)));
    const __m128i sum2 = pick(bl2, add5(tl, l, bl, b, br), add5(tl, t, tr, r, br));
    // Pair 3: T and B.
    const __m128i pair3 = same(cT, cB);
    const __m128i r3 = same(cT, cR);
    const __m128i ok3 = pick(r3, _mm_and_si128(same(cT, cTR), same(cT, cBR)),
                             and3(same(cT, cL), same(cT, cTL), same(cT, cBL)));
    const __m128i sum3 = pick(r3, add5(t, tr, r, br, b), add5(t, tl, l, bl, b));
    // Pair 4: L and R.
    const __m128i pair4 = same(cL, cR);
    const __m128i b4 = same(cL, cB);
    const __m128i ok4 = pick(b4, _mm_and_si128(same(cL, cBL), same(cL, cBR)),
                             and3(same(cL, cT), same(cL, cTL), same(cL, cTR)));
    const __m128i sum4 = pick(b4, add5(l, r, bl, b, br), add5(l, r, tl, t, tr));

    // The first pair that holds decides.
    const __m128i ok =
        pick(pair1, ok1, pick(pair2, ok2, pick(pair3, ok3, _mm_and_si128(pair4, ok4))));
    const __m128i sum = pick(pair1, sum1, pick(pair2, sum2, pick(pair3, sum3, sum4)));
    // sum / 5 for 0 <= sum < 65536: (sum * 52429) >> 18.
    const __m128i mean = _mm_srli_epi16(_mm_mulhi_epu16(sum, _mm_set1_epi16(-13107)), 2);
    const __m128i distance =
        _mm_max_epi16(_mm_sub_epi16(mean, centre), _mm_sub_epi16(centre, mean));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_and_si128(ok, distance));
}

#else

void responsesOfEightSse2(const uint16_t*, const uint16_t*, const uint16_t*, uint16_t*) {}

#endif

}  // namespace quell
}  // namespace qv
