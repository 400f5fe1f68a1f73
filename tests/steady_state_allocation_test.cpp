// Steady-state allocations: after a warm-up, `stabilise` allocates no pixel-sized memory
// for any type, raw format and scale factor, with frames and with views, with the extensions
// off and on.
//
// This program replaces the C allocation functions (malloc, calloc, realloc, free and the
// aligned ones that cv::fastMalloc uses) with counting wrappers around glibc's own
// entries, so that every allocation of the process is seen: operator new, OpenCV's buffers
// and the library's own. Sanitizer builds bring their own allocator: there the test skips.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "FrameView.h"
#include "JitterquellOpenCv.h"
#include "PixelFormat.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JQ_COUNTING_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define JQ_COUNTING_ALLOCATOR 0
#endif
#endif
#if !defined(JQ_COUNTING_ALLOCATOR) && defined(__GLIBC__)
#define JQ_COUNTING_ALLOCATOR 1
#endif
#if !defined(JQ_COUNTING_ALLOCATOR)
#define JQ_COUNTING_ALLOCATOR 0
#endif

namespace {

// An allocation of this many bytes or more is pixel-sized: half of the smallest processing
// image below (256 x 256 one-byte pixels). cv::warpAffine's tile buffer of a little over
// 16 KiB, the same for every picture size, stays below it.
constexpr size_t kPixelSized = 32 * 1024;

std::atomic<bool> counting{false};
std::atomic<uint64_t> largeCount{0};
std::atomic<size_t> largestSize{0};

[[maybe_unused]] void noteAllocation(size_t size) {
    if (!counting.load(std::memory_order_relaxed) || size < kPixelSized) {
        return;
    }
    largeCount.fetch_add(1, std::memory_order_relaxed);
    size_t seen = largestSize.load(std::memory_order_relaxed);
    while (size > seen && !largestSize.compare_exchange_weak(seen, size)) {
    }
}

}  // namespace

#if JQ_COUNTING_ALLOCATOR
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) {
    noteAllocation(size);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    noteAllocation(count * size);
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    noteAllocation(size);
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    noteAllocation(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    noteAllocation(size);
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr && size != 0) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}

void* valloc(size_t size) {
    noteAllocation(size);
    return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = (size + page - 1) / page * page;
    noteAllocation(rounded);
    return __libc_memalign(page, rounded);
}
}
#endif

using namespace qv::quell;

namespace {

constexpr int kFrames = 12;  // distinct pictures of the clip, shown in a loop

// A textured scene moved by a shaky path: the estimators find points and peaks in it.
std::vector<cv::Mat> lumaClip(int width, int height) {
    const int margin = 32;
    cv::RNG rng(31337);
    cv::Mat world(height + 2 * margin, width + 2 * margin, CV_8UC1);
    rng.fill(world, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(world, world, cv::Size(0, 0), 2.0);
    cv::normalize(world, world, 0, 255, cv::NORM_MINMAX);
    std::vector<cv::Mat> frames;
    for (int i = 0; i < kFrames; ++i) {
        const int x = margin + rng.uniform(-8, 9);
        const int y = margin + rng.uniform(-8, 9);
        frames.push_back(world(cv::Rect(x, y, width, height)).clone());
    }
    return frames;
}

// The luma in every raw format's luma bytes; chroma bytes are 128.
[[maybe_unused]] Frame toFormat(const cv::Mat& luma, Fourcc fourcc) {
    const int width = luma.cols;
    const int height = luma.rows;
    Frame f(static_cast<uint32_t>(width), static_cast<uint32_t>(height), fourcc);
    std::memset(f.data, 128, f.size);
    for (int r = 0; r < height; ++r) {
        const uint8_t* in = luma.ptr(r);
        for (int c = 0; c < width; ++c) {
            const size_t pixel = static_cast<size_t>(r) * width + static_cast<size_t>(c);
            switch (formatFamily(fourcc)) {
                case FormatFamily::Packed24:
                    f.data[3 * pixel] = in[c];
                    f.data[3 * pixel + 1] = in[c];
                    f.data[3 * pixel + 2] = in[c];
                    break;
                case FormatFamily::Packed422:
                    f.data[2 * pixel + (fourcc == UYVY ? 1 : 0)] = in[c];
                    break;
                default:
                    f.data[pixel] = in[c];
                    break;
            }
        }
    }
    return f;
}

struct AllocationCase {
    Fourcc fourcc;
    const char* format;
};

const AllocationCase kFormats[] = {
    {RGB24, "RGB24"}, {BGR24, "BGR24"}, {YUV24, "YUV24"}, {YUYV, "YUYV"}, {UYVY, "UYVY"},
    {GRAY, "GRAY"},   {NV12, "NV12"},   {NV21, "NV21"},   {YU12, "YU12"}, {YV12, "YV12"}};

const AllocationCase kMainFormats[] = {{YUV24, "YUV24"}, {NV12, "NV12"}, {GRAY, "GRAY"}};

struct Size {
    int width;
    int height;
};

[[maybe_unused]] const std::vector<cv::Mat>& clipOfSize(Size size) {
    static const std::vector<cv::Mat> small = lumaClip(640, 480);
    static std::vector<cv::Mat> large;
    if (size.width == 640) {
        return small;
    }
    if (large.empty()) {
        large = lumaClip(1920, 1080);
    }
    return large;
}

using SteadyCase = std::tuple<Size, int, AllocationCase, int, bool>;

class SteadyState : public ::testing::TestWithParam<SteadyCase> {};

TEST_P(SteadyState, AllocatesNothingPixelSized) {
#if !JQ_COUNTING_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator replaces the counting one";
#else
    const int type = std::get<1>(GetParam());
    const AllocationCase format = std::get<2>(GetParam());
    const int scale = std::get<3>(GetParam());
    const bool transparent = std::get<4>(GetParam());
    const std::vector<cv::Mat>& luma = clipOfSize(std::get<0>(GetParam()));
    std::vector<Frame> frames;
    for (const cv::Mat& picture : luma) {
        frames.push_back(toFormat(picture, format.fourcc));
    }
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(TYPE, static_cast<float>(type)));
    ASSERT_TRUE(s.setParam(SCALE_FACTOR, static_cast<float>(scale)));
    ASSERT_TRUE(s.setParam(TRANSPARENT_BORDER, transparent ? 1.0f : 0.0f));
    Frame dst;
    for (int i = 0; i < kFrames + 2; ++i) {
        ASSERT_TRUE(s.stabilise(frames[static_cast<size_t>(i % kFrames)], dst));
    }

    largeCount = 0;
    largestSize = 0;
    int moved = 0;
    counting = true;
    for (int i = 0; i < 2 * kFrames; ++i) {
        s.stabilise(frames[static_cast<size_t>(i % kFrames)], dst);
        float dX = 0.0f;
        float dY = 0.0f;
        float dA = 0.0f;
        s.getOffsets(dX, dY, dA);
        moved += dX != 0.0f || dY != 0.0f ? 1 : 0;
    }
    counting = false;

    EXPECT_EQ(largeCount.load(), 0u) << "largest allocation: " << largestSize.load() << " bytes";
    // The cycle did real work: the shaky clip was measured and compensated.
    EXPECT_GT(moved, kFrames);
#endif
}

std::string steadyName(const ::testing::TestParamInfo<SteadyCase>& info) {
    const Size size = std::get<0>(info.param);
    return std::to_string(size.width) + "x" + std::to_string(size.height) + "_type" +
           std::to_string(std::get<1>(info.param)) + "_" + std::get<2>(info.param).format +
           "_scale" + std::to_string(std::get<3>(info.param)) +
           (std::get<4>(info.param) ? "_transparent" : "_cleared");
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, SteadyState,
                         ::testing::Combine(::testing::Values(Size{640, 480}),
                                            ::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kFormats), ::testing::Values(1, 2),
                                            ::testing::Values(true, false)),
                         steadyName);

// 1920 x 1080 takes the largest transforms (512 x 512) and the largest pictures.
INSTANTIATE_TEST_SUITE_P(FullHd, SteadyState,
                         ::testing::Combine(::testing::Values(Size{1920, 1080}),
                                            ::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kMainFormats),
                                            ::testing::Values(1, 2), ::testing::Values(true)),
                         steadyName);

// Nothing is left to a stream's first frames but the size change: from the second frame on,
// the cycle allocates nothing pixel-sized (the tracker's pyramids and point lists, the warp's
// tables and OpenCV's first-use buffers all come with the first frame or the construction).
using StartCase = std::tuple<Size, int, AllocationCase, int>;

class StreamStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(StreamStart, OnlyTheFirstFrameAllocates) {
#if !JQ_COUNTING_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator replaces the counting one";
#else
    const int type = std::get<1>(GetParam());
    const AllocationCase format = std::get<2>(GetParam());
    const std::vector<cv::Mat>& luma = clipOfSize(std::get<0>(GetParam()));
    std::vector<Frame> frames;
    for (const cv::Mat& picture : luma) {
        frames.push_back(toFormat(picture, format.fourcc));
    }
    JitterquellOpenCv s;
    ASSERT_TRUE(s.setParam(TYPE, static_cast<float>(type)));
    ASSERT_TRUE(s.setParam(SCALE_FACTOR, static_cast<float>(std::get<3>(GetParam()))));
    Frame dst;
    largeCount = 0;
    counting = true;
    ASSERT_TRUE(s.stabilise(frames[0], dst));
    const uint64_t firstFrame = largeCount.load();
    largeCount = 0;
    largestSize = 0;
    for (int i = 1; i < kFrames; ++i) {
        ASSERT_TRUE(s.stabilise(frames[static_cast<size_t>(i)], dst));
    }
    counting = false;
    EXPECT_GT(firstFrame, 0u);  // the size change sizes the working images
    EXPECT_EQ(largeCount.load(), 0u) << "largest allocation: " << largestSize.load() << " bytes";
#endif
}

INSTANTIATE_TEST_SUITE_P(EveryType, StreamStart,
                         ::testing::Combine(::testing::Values(Size{640, 480}, Size{1920, 1080}),
                                            ::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kMainFormats),
                                            ::testing::Values(1, 2)),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                             const Size size = std::get<0>(info.param);
                             return std::to_string(size.width) + "x" + std::to_string(size.height) +
                                    "_type" + std::to_string(std::get<1>(info.param)) + "_" +
                                    std::get<2>(info.param).format + "_scale" +
                                    std::to_string(std::get<3>(info.param));
                         });

// With the planar warp and the kept previous output on, nothing is left to a stream's later
// frames either: the kept picture and the warp's scratch come with the first frame, whether the
// host reuses one result frame or hands a new view every frame (from its own pool).
using ExtensionCase = std::tuple<Size, int, AllocationCase, bool>;

class ExtensionsOn : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionsOn, OnlyTheFirstFrameAllocates) {
#if !JQ_COUNTING_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator replaces the counting one";
#else
    const int type = std::get<1>(GetParam());
    const AllocationCase format = std::get<2>(GetParam());
    const bool views = std::get<3>(GetParam());
    const std::vector<cv::Mat>& luma = clipOfSize(std::get<0>(GetParam()));
    std::vector<Frame> frames;
    for (const cv::Mat& picture : luma) {
        frames.push_back(toFormat(picture, format.fourcc));
    }
    std::vector<Frame> pool(3, Frame(frames[0].width, frames[0].height, format.fourcc));
    JitterquellOpenCv s;
    JitterquellExtensions extensions;
    extensions.planarWarp = true;
    extensions.keepPrevious = true;
    s.setExtensions(extensions);
    ASSERT_TRUE(s.setParam(TYPE, static_cast<float>(type)));
    Frame dst;
    auto run = [&](int i) {
        Frame& src = frames[static_cast<size_t>(i % kFrames)];
        if (views) {
            return s.stabilise(frameView(src), frameView(pool[static_cast<size_t>(i) % 3]));
        }
        return s.stabilise(src, dst);
    };
    largeCount = 0;
    counting = true;
    ASSERT_TRUE(run(0));
    const uint64_t firstFrame = largeCount.load();
    largeCount = 0;
    largestSize = 0;
    int moved = 0;
    for (int i = 1; i < 2 * kFrames; ++i) {
        ASSERT_TRUE(run(i));
        float dX = 0.0f;
        float dY = 0.0f;
        float dA = 0.0f;
        s.getOffsets(dX, dY, dA);
        moved += dX != 0.0f || dY != 0.0f ? 1 : 0;
    }
    counting = false;
    EXPECT_GT(firstFrame, 0u);
    EXPECT_EQ(largeCount.load(), 0u) << "largest allocation: " << largestSize.load() << " bytes";
    EXPECT_GT(moved, kFrames);
#endif
}

std::string extensionName(const ::testing::TestParamInfo<ExtensionCase>& info) {
    const Size size = std::get<0>(info.param);
    return std::to_string(size.width) + "x" + std::to_string(size.height) + "_type" +
           std::to_string(std::get<1>(info.param)) + "_" + std::get<2>(info.param).format +
           (std::get<3>(info.param) ? "_views" : "_frames");
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, ExtensionsOn,
                         ::testing::Combine(::testing::Values(Size{640, 480}),
                                            ::testing::Values(0, 1, 2),
                                            ::testing::ValuesIn(kFormats), ::testing::Bool()),
                         extensionName);

INSTANTIATE_TEST_SUITE_P(FullHd, ExtensionsOn,
                         ::testing::Combine(::testing::Values(Size{1920, 1080}),
                                            ::testing::Values(2),
                                            ::testing::Values(AllocationCase{NV12, "NV12"},
                                                              AllocationCase{YUYV, "YUYV"},
                                                              AllocationCase{YUV24, "YUV24"}),
                                            ::testing::Bool()),
                         extensionName);

// The counter sees the allocations that matter: a cv::Mat of an image (cv::fastMalloc),
// operator new and malloc itself.
TEST(CountingAllocator, SeesOpenCvImagesAndOperatorNew) {
#if !JQ_COUNTING_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator replaces the counting one";
#else
    largeCount = 0;
    counting = true;
    {
        cv::Mat image(256, 256, CV_8UC1);
        image.setTo(1);
    }
    const uint64_t afterMat = largeCount.load();
    {
        std::vector<uint8_t> bytes(kPixelSized);
        bytes[0] = 1;
    }
    const uint64_t afterNew = largeCount.load();
    {
        std::vector<uint8_t> few(kPixelSized / 4);
        few[0] = 1;
    }
    const uint64_t afterSmall = largeCount.load();
    counting = false;
    EXPECT_EQ(afterMat, 1u);
    EXPECT_EQ(afterNew, 2u);
    EXPECT_EQ(afterSmall, 2u);
#endif
}

}  // namespace
