// Cost of the look-ahead's smoothing and crop plans: a push of the streaming smoother in its
// steady state at each latency, the whole-clip smoother over a clip, and a crop plan with and
// without a binding largest zoom.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "CropPlan.h"
#include "LookaheadPath.h"

using namespace qv::quell;

namespace {

// A deterministic shaky motion: the sum of a few sines, so that no random generator is timed.
PathPoint motion(long long i) {
    const double t = static_cast<double>(i);
    return {0.7 + 3.0 * std::sin(0.9 * t) + 1.0 * std::sin(0.13 * t), 2.0 * std::sin(1.3 * t + 1.0),
            0.005 * std::sin(0.7 * t)};
}

std::vector<PathPoint> motions(long long frames) {
    std::vector<PathPoint> out;
    for (long long i = 0; i < frames; ++i) {
        out.push_back(motion(i));
    }
    return out;
}

void BM_StreamPush(benchmark::State& state) {
    const int latency = static_cast<int>(state.range(0));
    const float c = state.range(1) == 0 ? 0.96f : 0.99999994f;
    LookaheadSmoother smoother(latency, {c, c, c});
    SmoothedFrame out;
    long long i = 0;
    // Past the start, where every window is full.
    for (; i < 20000; ++i) {
        smoother.push(motion(i), out);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(smoother.push(motion(i++), out));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_StreamPush)
    ->Args({0, 0})
    ->Args({5, 0})
    ->Args({15, 0})
    ->Args({96, 0})
    ->Args({15, 1})
    ->Args({1000, 1});

void BM_WholeClip(benchmark::State& state) {
    const std::vector<PathPoint> m = motions(state.range(0));
    const float c = state.range(1) == 0 ? 0.96f : 0.99999994f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(smoothWholeClip(m, {c, c, c}));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WholeClip)
    ->Args({2, 1})
    ->Args({9000, 0})
    ->Args({9000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_PlanCrop(benchmark::State& state) {
    const std::vector<SmoothedFrame> frames = smoothWholeClip(motions(9000), {0.96f, 0.96f, 0.96f});
    CropSettings s;
    s.mode = state.range(0) == 0 ? CropMode::Fixed : CropMode::Adaptive;
    s.largestZoom = state.range(1) == 0 ? 1.2 : 1.02;
    s.width = 1920;
    s.height = 1080;
    s.rule = {YUV24, 2, false, false};
    for (auto _ : state) {
        benchmark::DoNotOptimize(planCrop(frames, s));
    }
    state.SetItemsProcessed(state.iterations() * 9000);
}
BENCHMARK(BM_PlanCrop)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
