// The look-ahead smoothing and the crop plans over any path, latency, coefficients, picture,
// format and crop, with their properties as the oracles:
// - the streaming smoother gives every frame back, in order, with at most N + 1 pending;
// - it equals the whole-clip smoother bit for bit where the window fits (a latency of the
//   longest radius or more, or a clip no longer than the latency);
// - nothing comes out NaN or infinite from finite motions;
// - a planned crop covers every frame with its zoom, never above the largest zoom, and an
//   adaptive zoom keeps its rate and makes no reversal within kAdaptiveNoReversalFrames;
// - the stream's crop covers every compensation it holds.
#include <cmath>
#include <cstdint>
#include <vector>

#include "CropPlan.h"
#include "FuzzSupport.h"
#include "LookaheadPath.h"

using namespace qv::quell;
using namespace qv::quell::fuzz;

namespace {

// Coefficients the smoothing turns on: adaptive, locked, light to next to 1, and values no
// parameter would hold.
float pickCoefficient(Input& in) {
    static const float kCoefficients[] = {0.0f,  0.96f, 0.9f, 0.5f,   0.98f, 0.99999994f, 1.0f,
                                          0.01f, -1.0f, 2.0f, 1e-30f, 0.8f,  NAN,         0.999f};
    const uint8_t b = in.byte();
    constexpr size_t count = sizeof(kCoefficients) / sizeof(kCoefficients[0]);
    return b < 2 * count ? kCoefficients[b % count] : static_cast<float>(b) / 256.0f;
}

// A motion of the size the estimators give (their offset limits are at most a few thousand
// pixels and a few radians), now and then a very large one.
double pickMotion(Input& in, double scale) {
    const uint8_t kind = in.byte();
    const double v = static_cast<double>(static_cast<int16_t>(in.value<uint16_t>())) / 256.0;
    if (kind < 8) {
        return v * 1000.0 * scale;
    }
    if (kind < 16) {
        return 0.0;
    }
    return v * scale;
}

bool finite(const PathPoint& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.a);
}

bool same(const PathPoint& a, const PathPoint& b) {
    return a.x == b.x && a.y == b.y && a.a == b.a;
}

void checkZoomRate(const std::vector<double>& zoom) {
    int direction = 0;
    long long lastChange = -1000000;
    for (size_t i = 1; i < zoom.size(); ++i) {
        const double change = zoom[i] - zoom[i - 1];
        JQ_FUZZ_CHECK(std::fabs(change) <= kAdaptiveZoomRate * zoom[i - 1] * (1.0 + 1e-12));
        if (change == 0.0) {
            continue;
        }
        const int now = change > 0.0 ? 1 : -1;
        if (direction != 0 && now != direction) {
            JQ_FUZZ_CHECK(static_cast<long long>(i) - lastChange >= kAdaptiveNoReversalFrames);
        }
        direction = now;
        lastChange = static_cast<long long>(i);
    }
}

const Fourcc kRaw[] = {GRAY, RGB24, BGR24, YUV24, YUYV, UYVY, NV12, NV21, YU12, YV12, H264};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const int latency = static_cast<int>(in.range(0, 260));
    const PathCoefficients c{pickCoefficient(in), pickCoefficient(in), pickCoefficient(in)};
    const size_t frames = static_cast<size_t>(in.range(0, 700));
    std::vector<PathPoint> motions(frames);
    for (PathPoint& m : motions) {
        m = {pickMotion(in, 1.0), pickMotion(in, 1.0), pickMotion(in, 0.001)};
    }

    // The stream: every frame back, in order, at most N + 1 pending.
    LookaheadSmoother smoother(latency, c);
    std::vector<SmoothedFrame> streamed;
    SmoothedFrame f;
    for (const PathPoint& m : motions) {
        if (smoother.push(m, f)) {
            streamed.push_back(f);
        }
        JQ_FUZZ_CHECK(smoother.pending() <= static_cast<size_t>(latency));
        JQ_FUZZ_CHECK(streamed.size() + smoother.pending() ==
                      static_cast<size_t>(&m - motions.data()) + 1);
    }
    while (smoother.flush(f)) {
        streamed.push_back(f);
    }
    JQ_FUZZ_CHECK(streamed.size() == frames);
    JQ_FUZZ_CHECK(smoother.mostPending() <= static_cast<size_t>(latency) + 1);
    for (const SmoothedFrame& s : streamed) {
        JQ_FUZZ_CHECK(finite(s.path) && finite(s.compensation));
    }

    // The whole clip, and the stream where its window fits.
    const std::vector<SmoothedFrame> whole = smoothWholeClip(motions, c);
    JQ_FUZZ_CHECK(whole.size() == frames);
    const int radius = std::max({lookaheadRadius(c.x), lookaheadRadius(c.y), lookaheadRadius(c.a)});
    const bool fits =
        latency > 0 && (latency >= radius || frames <= static_cast<size_t>(latency) + 1);
    for (size_t i = 0; i < frames; ++i) {
        JQ_FUZZ_CHECK(finite(whole[i].compensation));
        if (fits) {
            JQ_FUZZ_CHECK(same(whole[i].compensation, streamed[i].compensation));
            JQ_FUZZ_CHECK(same(whole[i].path, streamed[i].path));
        }
    }

    // The crop of the whole clip.
    CropSettings s;
    const uint8_t mode = in.byte() % 3;
    s.mode = mode == 0 ? CropMode::None : mode == 1 ? CropMode::Fixed : CropMode::Adaptive;
    const uint8_t zoomKind = in.byte();
    s.largestZoom = zoomKind < 8    ? 0.5
                    : zoomKind < 16 ? 1.0
                    : zoomKind < 24 ? 4.0
                                    : 1.0 + static_cast<double>(zoomKind) / 512.0;
    s.width = static_cast<uint32_t>(in.flag() ? in.range(1, 8) : in.range(1, 2000));
    s.height = static_cast<uint32_t>(in.flag() ? in.range(1, 8) : in.range(1, 2000));
    s.rule.fourcc = kRaw[in.byte() % (sizeof(kRaw) / sizeof(kRaw[0]))];
    s.rule.type = static_cast<int>(in.range(0, 3));
    s.rule.constantRotation = in.flag();
    s.rule.planarWarp = in.flag();
    s.constant = {static_cast<double>(static_cast<int8_t>(in.byte())),
                  static_cast<double>(static_cast<int8_t>(in.byte())), 0.0};
    const std::vector<SmoothedFrame>& source = in.flag() ? whole : streamed;
    const CropPlan plan = planCrop(source, s);
    JQ_FUZZ_CHECK(plan.compensation.size() == frames && plan.zoom.size() == frames);
    JQ_FUZZ_CHECK(std::isfinite(plan.shakeLeft) && std::isfinite(plan.shakeLeftSmoothed));
    if (plan.status == CropStatus::Planned) {
        for (size_t i = 0; i < frames; ++i) {
            const PathPoint& p = plan.compensation[i];
            JQ_FUZZ_CHECK(finite(p));
            const PictureMotion m =
                appliedMotion({p.x + s.constant.x, p.y + s.constant.y, p.a + s.constant.a}, s.rule,
                              s.width, s.height);
            JQ_FUZZ_CHECK(plan.zoom[i] >= 1.0 && plan.zoom[i] <= s.largestZoom);
            JQ_FUZZ_CHECK(zoomCovers(m, plan.zoom[i], s.width, s.height));
        }
        if (s.mode == CropMode::Adaptive) {
            checkZoomRate(plan.zoom);
        }
    } else {
        for (size_t i = 0; i < frames; ++i) {
            JQ_FUZZ_CHECK(plan.zoom[i] == 1.0);
            JQ_FUZZ_CHECK(same(plan.compensation[i], source[i].compensation));
        }
    }

    // The crop of the stream.
    const StreamCrop crop(s);
    for (const SmoothedFrame& sf : streamed) {
        PathPoint p = sf.compensation;
        crop.hold(p);
        if (crop.status() == CropStatus::Planned) {
            const PictureMotion m =
                appliedMotion({p.x + s.constant.x, p.y + s.constant.y, p.a + s.constant.a}, s.rule,
                              s.width, s.height);
            JQ_FUZZ_CHECK(zoomCovers(m, crop.zoom(), s.width, s.height));
        } else {
            JQ_FUZZ_CHECK(same(p, sf.compensation));
        }
    }
    return 0;
}
