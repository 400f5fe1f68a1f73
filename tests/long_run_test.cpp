// A long run: tens of thousands of small frames through `stabilise`, a steady pan with a
// random jitter, the settings changed now and then. Memory stays flat after the first frames
// and the path values stay bounded by the wrap of the smoothed path, however far the camera
// pans.
//
// The frame count defaults to 30000; JQ_LONG_RUN_FRAMES overrides it (the suite is named
// LongRun so that `ctest -E LongRun` leaves it out of a quick run).
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "JitterquellOpenCv.h"
#include "Probe.h"
#include "TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define JQ_LONG_RUN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JQ_LONG_RUN_ASAN 1
#endif
#endif
#ifdef JQ_LONG_RUN_ASAN
// Bytes the sanitizer's allocator has handed out and not taken back (its own malloc
// statistics; mallinfo knows nothing of them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kTile = 256;  // the scene repeats every kTile pixels both ways
// The smoothed path is moved back by this much whenever it runs beyond it.
constexpr double kWrap = 10000.0;

int frameCount() {
    const char* text = std::getenv("JQ_LONG_RUN_FRAMES");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 30000;
}

// Bytes the process has allocated and not freed, from the allocator in use.
size_t liveHeapBytes() {
#ifdef JQ_LONG_RUN_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Resident set size in bytes, from /proc/self/statm.
size_t residentBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long pages = 0;
    unsigned long resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

cv::Mat periodicScene() {
    return qv::quell::periodicScene(kTile, 2718, 1.5);
}

void fillGray(const cv::Mat& scene, int64_t x0, int64_t y0, Frame& f) {
    const int64_t ox = ((x0 % kTile) + kTile) % kTile;
    const int64_t oy = ((y0 % kTile) + kTile) % kTile;
    for (int y = 0; y < kHeight; ++y) {
        const uint8_t* row = scene.ptr<uint8_t>(static_cast<int>((oy + y) % kTile));
        for (int x = 0; x < kWidth; ++x) {
            f.data[y * kWidth + x] = row[(ox + x) % kTile];
        }
    }
}

struct Checkpoint {
    int frame;
    size_t heap;
    size_t resident;
};

TEST(LongRun, MemoryStaysFlatAndPathsStayWithinTheWrap) {
    const int frames = frameCount();
    const int warmUp = std::min(2000, frames / 4);
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(TYPE, 1.0f));
    const cv::Mat scene = periodicScene();
    Frame src(kWidth, kHeight, GRAY);
    Frame dst;
    cv::RNG rng(99);

    // The camera pans 3 pixels right and 1 down a frame and shakes by up to 3 pixels.
    const double panX = 3.0;
    const double panY = 1.0;
    double largestSum = 0.0;
    double largestSmooth = 0.0;
    int wraps = 0;
    std::vector<Checkpoint> checkpoints;
    checkpoints.reserve(static_cast<size_t>(frames / 5000 + 3));  // no allocation of its own
    for (int frame = 0; frame < frames; ++frame) {
        // Now and then other settings, none of which changes the processing size (that
        // would start the path again).
        if (frame % 1000 == 500) {
            const int k = frame / 1000;
            ASSERT_TRUE(
                s.setParam(X_FILTER_COEFF, k % 3 == 0 ? 0.0f : (k % 3 == 1 ? 0.5f : 0.95f)));
            ASSERT_TRUE(s.setParam(Y_FILTER_COEFF, k % 2 == 0 ? 0.0f : 0.9f));
            ASSERT_TRUE(s.setParam(TYPE, k % 2 == 0 ? 1.0f : 2.0f));
            ASSERT_TRUE(s.setParam(TRANSPARENT_BORDER, static_cast<float>(k % 2)));
        }
        const int64_t x = static_cast<int64_t>(std::floor(panX * frame)) + rng.uniform(-3, 4);
        const int64_t y = static_cast<int64_t>(std::floor(panY * frame)) + rng.uniform(-3, 4);
        fillGray(scene, x, y, src);
        const double smoothBefore = P::smoothX(s);
        ASSERT_TRUE(s.stabilise(src, dst)) << "frame " << frame;

        const double sums[] = {P::sumX(s), P::sumY(s)};
        const double smooths[] = {P::smoothX(s), P::smoothY(s)};
        for (int axis = 0; axis < 2; ++axis) {
            ASSERT_TRUE(std::isfinite(sums[axis]) && std::isfinite(smooths[axis]));
            largestSum = std::max(largestSum, std::fabs(sums[axis]));
            largestSmooth = std::max(largestSmooth, std::fabs(smooths[axis]));
        }
        ASSERT_LE(std::fabs(P::smoothX(s)), kWrap) << "frame " << frame;
        ASSERT_LE(std::fabs(P::smoothY(s)), kWrap) << "frame " << frame;
        // The raw path trails the smoothed one by the filter's lag, far less than a wrap.
        ASSERT_LE(std::fabs(P::sumX(s) - P::smoothX(s)), 1000.0) << "frame " << frame;
        ASSERT_LE(std::fabs(P::sumY(s) - P::smoothY(s)), 1000.0) << "frame " << frame;
        if (std::fabs(P::smoothX(s) - smoothBefore) > kWrap / 2) {
            ++wraps;
        }
        if (frame == warmUp || (frame > warmUp && frame % 5000 == 0) || frame == frames - 1) {
            checkpoints.push_back({frame, liveHeapBytes(), residentBytes()});
        }
    }

    // The pan really went round the wrap, more than once on a full run.
    const double travelled = panX * frames;
    EXPECT_GE(wraps, static_cast<int>(travelled / kWrap) - 1);
    if (travelled > 2 * kWrap) {
        EXPECT_GE(wraps, 1);
    }
    EXPECT_LE(largestSmooth, kWrap);
    EXPECT_LE(largestSum, kWrap + 1000.0);

    // No growth after the warm-up: what is allocated stays within a few kilobytes (a leak of
    // one smallest heap block every 50 frames would exceed it on a full run), and the
    // resident size within a small margin for the allocator's own bookkeeping.
    ASSERT_GE(checkpoints.size(), 2u);
    const Checkpoint& first = checkpoints.front();
    for (const Checkpoint& c : checkpoints) {
        std::printf("frame %6d: live heap %zu bytes, resident %zu bytes\n", c.frame, c.heap,
                    c.resident);
    }
    for (const Checkpoint& c : checkpoints) {
        const long heapGrowth = static_cast<long>(c.heap) - static_cast<long>(first.heap);
        EXPECT_LE(heapGrowth, 16 * 1024)
            << "live heap grew between frame " << first.frame << " and frame " << c.frame;
#ifndef JQ_LONG_RUN_ASAN
        // Under AddressSanitizer freed blocks sit in quarantine, so only the live bytes count.
        const long residentGrowth =
            static_cast<long>(c.resident) - static_cast<long>(first.resident);
        EXPECT_LE(residentGrowth, 1024 * 1024)
            << "resident size grew between frame " << first.frame << " and frame " << c.frame;
#endif
    }
    ::testing::Test::RecordProperty("frames", frames);
    ::testing::Test::RecordProperty("wraps", wraps);
    std::printf("%d frames, %d wraps, live heap %zu -> %zu bytes, resident %zu -> %zu bytes\n",
                frames, wraps, first.heap, checkpoints.back().heap, first.resident,
                checkpoints.back().resident);
}

}  // namespace
