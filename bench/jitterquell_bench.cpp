// Per-frame cost of `stabilise` on moving content, its stages, and the floors it is held
// against: one memcpy of the frame, one bilinear warpAffine of it, one dft + idft of the
// type 0 processing images.
//
// Names are built for filtering, for example
//   --benchmark_filter='^stabilise/type1/YUV24/1280x720/scale2/cv1$'
//   --benchmark_filter='^(stabilise|floor)/.*1920x1080'
//   --benchmark_filter='^stages/'
//   --benchmark_filter='^move/'
//   --benchmark_filter='^border/'
//   --benchmark_filter='^(stabilise/type2/(YUV24|NV12-warp)/1280x720/scale2/cv1|floor/planarWarp/)'
//   --benchmark_filter='^versus/type2/NV12-warp/1280x720/scale2/cv1'
// Every stabilise case carries its ratios to the floors, each floor run in alternation with
// the case's own frames (x_memcpy, x_warp, x_dft); a summary table at the end lists them.
// The stages cases time preparation, estimation, smoothing and transformation of the cycle
// one by one, then the parts of the type 1 and 2 estimation again on their own (detection,
// pyramid, tracking, fit), so that the next optimisation can be chosen from figures. The border
// cases time the transformation with the previous output in a reused destination, copied by
// the host into a new one, or kept by the library (its band bytes beside them). The versus
// cases run the warped camera formats and YUV24 of the same size in alternation and give
// their ratio (x_other).
// "(cv track)" is the same tracking done by cv::calcOpticalFlowPyrLK, which the library's
// tracker reproduces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "AffineWarp.h"
#include "FeatureTracking.h"
#include "FrameView.h"
#include "JitterquellOpenCv.h"
#include "PlanarWarp.h"
#include "Probe.h"
#include "TransformState.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// With one OpenCV thread all the work runs on the calling thread: its CPU time is the cost,
// and it holds still on a machine that other work shares. With OpenCV's threads the wall
// clock is the cost. The stabilise and floor cases report the same measure.
bool timeCpu = true;

double now() {
    timespec t{};
    clock_gettime(timeCpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Geometry {
    int width;
    int height;
};
const Geometry kSizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

struct Format {
    Fourcc fourcc;
    const char* name;
    bool planarWarp{false};  // the subsampled format turned and moved by fractions of a pixel
};
const Format kFormats[] = {{YUV24, "YUV24"}, {NV12, "NV12"}, {GRAY, "GRAY"}};
// The camera formats with the planar warp (type 2 only: the other types move whole pixels).
const Format kPlanarFormats[] = {
    {NV12, "NV12-warp", true}, {YU12, "YU12-warp", true}, {YUYV, "YUYV-warp", true}};

// OpenCV's own thread count at start-up, restored for the "cvdefault" cases.
int defaultThreads = 1;

void useThreads(bool single) {
    cv::setNumThreads(single ? 1 : defaultThreads);
    timeCpu = single;
}

const char* threadsName(bool single) {
    return single ? "cv1" : "cvdefault";
}

std::string sizeName(int w, int h) {
    return std::to_string(w) + "x" + std::to_string(h);
}

// Frames of the clip are shown in ping-pong order, so that the motion never jumps.
constexpr int kClipFrames = 16;

// A textured scene seen through a camera that pans, shakes and turns a little: fine grain
// and larger shapes, Y, U, V per pixel.
std::vector<cv::Mat> makeClip(int w, int h) {
    const int margin = w / 8;
    cv::RNG rng(777);
    cv::Mat fine(h + 2 * margin, w + 2 * margin, CV_8UC3);
    cv::Mat coarse(fine.size(), CV_8UC3);
    rng.fill(fine, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::GaussianBlur(fine, fine, cv::Size(0, 0), 1.5);
    cv::GaussianBlur(coarse, coarse, cv::Size(0, 0), 10.0);
    cv::normalize(fine.reshape(1), fine.reshape(1), 0, 255, cv::NORM_MINMAX);
    cv::normalize(coarse.reshape(1), coarse.reshape(1), 0, 255, cv::NORM_MINMAX);
    cv::Mat world;
    cv::addWeighted(fine, 0.5, coarse, 0.5, 0.0, world);

    const double unit = w / 640.0;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < kClipFrames; ++i) {
        const double x = margin - 2.0 * unit * i + rng.uniform(-5.0, 5.0) * unit + 16 * unit;
        const double y = margin + 1.0 * unit * i + rng.uniform(-4.0, 4.0) * unit - 8 * unit;
        const double angle = rng.uniform(-0.01, 0.01);
        const double c = std::cos(angle);
        const double s = std::sin(angle);
        const double cx = w / 2.0;
        const double cy = h / 2.0;
        const cv::Mat m = (cv::Mat_<double>(2, 3) << c, -s, x + cx - c * cx + s * cy, s, c,
                           y + cy - s * cx - c * cy);
        cv::Mat frame;
        cv::warpAffine(world, frame, m, cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_REFLECT);
        frames.push_back(frame);
    }
    return frames;
}

Frame toFormat(const cv::Mat& yuv, Fourcc fourcc) {
    const int w = yuv.cols;
    const int h = yuv.rows;
    Frame f(static_cast<uint32_t>(w), static_cast<uint32_t>(h), fourcc);
    if (fourcc == YUV24) {
        std::memcpy(f.data, yuv.data, static_cast<size_t>(w) * h * 3);
        return f;
    }
    if (fourcc == YUYV) {
        for (int r = 0; r < h; ++r) {
            const uint8_t* in = yuv.ptr(r);
            uint8_t* out = f.data + static_cast<size_t>(r) * w * 2;
            for (int c = 0; c < w; ++c) {
                out[2 * c] = in[3 * c];
                out[2 * c + 1] = in[3 * (c & ~1) + 1 + (c & 1)];
            }
        }
        return f;
    }
    for (int r = 0; r < h; ++r) {
        const uint8_t* in = yuv.ptr(r);
        uint8_t* out = f.data + static_cast<size_t>(r) * w;
        for (int c = 0; c < w; ++c) {
            out[c] = in[3 * c];
        }
    }
    if (fourcc == NV12) {
        uint8_t* chroma = f.data + static_cast<size_t>(w) * h;
        for (int r = 0; r < h / 2; ++r) {
            const uint8_t* in = yuv.ptr(2 * r);
            for (int c = 0; c < w / 2; ++c) {
                chroma[static_cast<size_t>(r) * w + 2 * c] = in[6 * c + 1];
                chroma[static_cast<size_t>(r) * w + 2 * c + 1] = in[6 * c + 2];
            }
        }
    }
    if (fourcc == YU12) {
        uint8_t* u = f.data + static_cast<size_t>(w) * h;
        uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
        for (int r = 0; r < h / 2; ++r) {
            const uint8_t* in = yuv.ptr(2 * r);
            for (int c = 0; c < w / 2; ++c) {
                u[static_cast<size_t>(r) * (w / 2) + c] = in[6 * c + 1];
                v[static_cast<size_t>(r) * (w / 2) + c] = in[6 * c + 2];
            }
        }
    }
    return f;
}

// The clip of one size and format in playing order, made once.
const std::vector<Frame>& clip(int w, int h, Fourcc fourcc) {
    static std::map<std::tuple<int, int, uint32_t>, std::vector<Frame>> frames;
    static std::map<std::pair<int, int>, std::vector<cv::Mat>> sources;
    std::vector<Frame>& list = frames[std::make_tuple(w, h, static_cast<uint32_t>(fourcc))];
    if (list.empty()) {
        std::vector<cv::Mat>& yuv = sources[std::make_pair(w, h)];
        if (yuv.empty()) {
            yuv = makeClip(w, h);
        }
        for (int i = 0; i < kClipFrames; ++i) {
            list.push_back(toFormat(yuv[static_cast<size_t>(i)], fourcc));
        }
        for (int i = kClipFrames - 2; i > 0; --i) {
            list.push_back(toFormat(yuv[static_cast<size_t>(i)], fourcc));
        }
    }
    return list;
}

// Side of the type 0 processing images.
int fftSide(int h, int scale) {
    return h / scale < 512 ? 256 : 512;
}

// ---- Floors -------------------------------------------------------------------------

// One bilinear warp of the whole frame with the flags of the frame transformation: a
// 3-channel image for YUV24, the whole buffer as one channel for the others.
struct WarpFloor {
    cv::Mat from;
    cv::Mat to;
    cv::Mat m;
    WarpFloor(int w, int h, Fourcc fourcc) {
        const Frame& f = clip(w, h, fourcc)[0];
        if (fourcc == YUV24) {
            from = cv::Mat(h, w, CV_8UC3, f.data).clone();
        } else {
            from = cv::Mat(static_cast<int>(f.size / static_cast<uint32_t>(w)), w, CV_8UC1, f.data)
                       .clone();
        }
        to = cv::Mat::zeros(from.size(), from.type());
        const double a = 0.004;
        m = (cv::Mat_<double>(2, 3) << std::cos(a), -std::sin(a), 2.3, std::sin(a), std::cos(a),
             -1.7);
    }
    void run() {
        cv::warpAffine(from, to, m, from.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT,
                       cv::Scalar());
    }
};

// The same warp done by the library's own kernels (the frame transformation's warp).
struct OwnWarpFloor : WarpFloor {
    std::vector<int32_t> columns;
    OwnWarpFloor(int w, int h, Fourcc fourcc) : WarpFloor(w, h, fourcc) {}
    void run() {
        warpAffineOwn(from, to, reinterpret_cast<const double*>(m.data), columns, simdLevel());
    }
};

// The plane-by-plane warp of a subsampled picture with the floor's matrix (luma, and chroma
// with its own map), by the library's own kernels.
struct PlanarWarpFloor {
    Frame from;
    Frame to;
    double m[6];
    PlanarWarpScratch scratch;
    PlanarWarpFloor(int w, int h, Fourcc fourcc)
        : from(clip(w, h, fourcc)[0]), to(from.width, from.height, fourcc) {
        const double a = 0.004;
        const double matrix[6] = {std::cos(a), -std::sin(a), 2.3, std::sin(a), std::cos(a), -1.7};
        std::copy(matrix, matrix + 6, m);
    }
    void run() { warpFrameView(frameView(from), frameView(to), m, scratch); }
};

// The same by cv::warpAffine plane by plane, for NV12: luma, then the chroma pairs.
struct PlanarCvFloor : PlanarWarpFloor {
    using PlanarWarpFloor::PlanarWarpFloor;
    void run() {
        const int w = static_cast<int>(from.width);
        const int h = static_cast<int>(from.height);
        double c[6];
        chromaTransform(m, 1, 1, c);
        const cv::Mat luma(h, w, CV_8UC1, from.data);
        cv::Mat lumaOut(h, w, CV_8UC1, to.data);
        const cv::Mat chroma(h / 2, w / 2, CV_8UC2, from.data + static_cast<size_t>(w) * h);
        cv::Mat chromaOut(h / 2, w / 2, CV_8UC2, to.data + static_cast<size_t>(w) * h);
        cv::warpAffine(luma, lumaOut, cv::Mat(2, 3, CV_64F, m), lumaOut.size(), cv::INTER_LINEAR,
                       cv::BORDER_TRANSPARENT);
        cv::warpAffine(chroma, chromaOut, cv::Mat(2, 3, CV_64F, c), chromaOut.size(),
                       cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
    }
};

struct MemcpyFloor {
    std::vector<uint8_t> from;
    std::vector<uint8_t> to;
    MemcpyFloor(int w, int h, Fourcc fourcc) {
        const Frame& f = clip(w, h, fourcc)[0];
        from.assign(f.data, f.data + f.size);
        to.assign(f.size, 0);
    }
    void run() {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
};

// One forward and one inverse transform with the flags of the FFT estimation.
struct DftFloor {
    cv::Mat windowed;
    cv::Mat spectrum;
    cv::Mat correlation;
    explicit DftFloor(int n) {
        windowed = cv::Mat(n, n, CV_32FC1);
        cv::RNG rng(5);
        rng.fill(windowed, cv::RNG::UNIFORM, -0.5, 0.5);
        spectrum = cv::Mat::zeros(n, n, CV_32FC2);
        correlation = cv::Mat::zeros(n, n, CV_32FC1);
    }
    void run() {
        cv::dft(windowed, spectrum, cv::DFT_COMPLEX_OUTPUT, 0);
        cv::idft(spectrum, correlation, cv::DFT_SCALE | cv::DFT_REAL_OUTPUT, 0);
    }
};

// Seconds of one run of op, the mean of runs after one untimed run that brings its buffers
// back into the caches.
template <typename Op>
double timeRuns(Op& op, int runs) {
    op.run();
    const double start = now();
    for (int i = 0; i < runs; ++i) {
        op.run();
    }
    return (now() - start) / static_cast<double>(runs);
}

// The floors of one size and format under one thread setting, made once per process and
// kept, so that every case can run them between its own frames.
struct Floors {
    MemcpyFloor copy;
    WarpFloor warp;
    DftFloor dft;  // dft + idft of the type 0 images of the case
    Floors(int w, int h, Fourcc fourcc, int n) : copy(w, h, fourcc), warp(w, h, fourcc), dft(n) {}
};

Floors& floorsFor(int w, int h, Fourcc fourcc, int n, bool single) {
    static std::map<std::tuple<int, int, uint32_t, int, bool>, std::unique_ptr<Floors>> cache;
    std::unique_ptr<Floors>& found =
        cache[std::make_tuple(w, h, static_cast<uint32_t>(fourcc), n, single)];
    if (!found) {
        useThreads(single);
        found = std::make_unique<Floors>(w, h, fourcc, n);
    }
    return *found;
}

// On a shared machine the speed of everything moves from one second to the next, by half or
// more, so a ratio of two times taken minutes apart says little. A ratio here pairs the two in
// alternation: one round times a few runs of the case, then a few of the floor, and the
// median over the rounds is reported.
constexpr int kRatioRounds = 9;

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
template <typename Op, typename... Args>
void floorBenchmark(benchmark::State& state, bool single, Args... args) {
    useThreads(single);
    Op op(args...);
    for (auto _ : state) {
        op.run();
    }
}

// The own warp, and beside it its time over cv::warpAffine's on the same image and threads,
// the two run in alternation (x_cv).
void ownWarpBenchmark(benchmark::State& state, bool single, int w, int h, Fourcc fourcc) {
    useThreads(single);
    OwnWarpFloor own(w, h, fourcc);
    WarpFloor reference(w, h, fourcc);
    for (auto _ : state) {
        own.run();
    }
    std::vector<double> ratios;
    for (int round = 0; round < kRatioRounds; ++round) {
        const double mine = timeRuns(own, 3);
        ratios.push_back(mine / timeRuns(reference, 3));
    }
    state.counters["x_cv"] = medianOf(ratios);
}

// The planar warp, and for NV12 beside it its time over cv::warpAffine's of the same planes
// (x_cv), the two run in alternation.
void planarWarpBenchmark(benchmark::State& state, bool single, int w, int h, Fourcc fourcc) {
    useThreads(single);
    PlanarWarpFloor own(w, h, fourcc);
    for (auto _ : state) {
        own.run();
    }
    if (fourcc == NV12) {
        PlanarCvFloor reference(w, h, fourcc);
        std::vector<double> ratios;
        for (int round = 0; round < kRatioRounds; ++round) {
            const double mine = timeRuns(own, 3);
            ratios.push_back(mine / timeRuns(reference, 3));
        }
        state.counters["x_cv"] = medianOf(ratios);
    }
}

// ---- The whole cycle ----------------------------------------------------------------

struct Case {
    int type;
    Format format;
    Geometry size;
    int scale;
    bool single;
};

std::unique_ptr<JitterquellOpenCv> makeStabiliser(const Case& c) {
    auto s = std::make_unique<JitterquellOpenCv>();
    s->setParam(TYPE, static_cast<float>(c.type));
    s->setParam(SCALE_FACTOR, static_cast<float>(c.scale));
    JitterquellExtensions extensions;
    extensions.planarWarp = c.format.planarWarp;
    s->setExtensions(extensions);
    return s;
}

// Runs the clip through twice before timing: sizes made, history filled.
void warmUp(JitterquellOpenCv& s, const std::vector<Frame>& frames, Frame& capture, Frame& dst) {
    for (size_t i = 0; i < 2 * frames.size(); ++i) {
        capture = frames[i % frames.size()];
        s.stabilise(capture, dst);
    }
}

// Frames timed one by one in every stabilise case: the percentiles a real-time host needs.
constexpr int kTimedFrames = 1000;
// Frames of a new stream whose slowest is held against the steady median.
constexpr int kStartFrames = 10;

// Nearest-rank percentile of sorted times.
double percentile(const std::vector<double>& sorted, double p) {
    const size_t rank =
        static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

// A new stabiliser on a new stream: its first frames are timed one by one (the first one
// sizes the working images), then after a warm-up kTimedFrames frames, each timed.
void stabiliseBenchmark(benchmark::State& state, Case c) {
    const std::vector<Frame>& frames = clip(c.size.width, c.size.height, c.format.fourcc);
    Floors& floors = floorsFor(c.size.width, c.size.height, c.format.fourcc,
                               fftSide(c.size.height, c.scale), c.single);
    useThreads(c.single);
    // The first stabiliser of the process proves the own tracker and warp: made here, before
    // anything is timed, as a host makes its stabiliser before the stream starts.
    std::unique_ptr<JitterquellOpenCv> s = makeStabiliser(c);
    // The host writes each picture into its source frame just before the call, as a capture
    // or a decoder would: the picture is as warm in the caches as it is in real use.
    Frame capture(frames[0]);
    Frame dst;
    std::vector<double> start(kStartFrames);
    for (int i = 0; i < kStartFrames; ++i) {
        capture = frames[static_cast<size_t>(i) % frames.size()];
        const double t = now();
        s->stabilise(capture, dst);
        start[static_cast<size_t>(i)] = now() - t;
    }
    warmUp(*s, frames, capture, dst);
    std::vector<double> times;
    times.reserve(kTimedFrames);
    size_t next = 0;
    double total = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        capture = frames[next];
        next = next + 1 == frames.size() ? 0 : next + 1;
        state.ResumeTiming();
        const double t = now();
        s->stabilise(capture, dst);
        const double elapsed = now() - t;
        total += elapsed;
        times.push_back(elapsed);
    }
    const double perFrame = total / static_cast<double>(state.iterations());
    // The ratios: a round times a stretch of frames, then each floor a few times; the first
    // frame of a round, which finds the caches full of the floors' buffers, is not timed.
    std::vector<double> toMemcpy, toWarp, toDft;
    for (int round = 0; round < kRatioRounds; ++round) {
        double frameSeconds = 0.0;
        constexpr int kRoundFrames = 8;
        for (int i = 0; i <= kRoundFrames; ++i) {
            capture = frames[next];
            next = next + 1 == frames.size() ? 0 : next + 1;
            const double t = now();
            s->stabilise(capture, dst);
            if (i > 0) {
                frameSeconds += now() - t;
            }
        }
        frameSeconds /= kRoundFrames;
        toMemcpy.push_back(frameSeconds / timeRuns(floors.copy, 8));
        toWarp.push_back(frameSeconds / timeRuns(floors.warp, 2));
        toDft.push_back(frameSeconds / timeRuns(floors.dft, 2));
    }
    state.counters["x_memcpy"] = medianOf(toMemcpy);
    state.counters["x_warp"] = medianOf(toWarp);
    state.counters["x_dft"] = medianOf(toDft);
    std::sort(times.begin(), times.end());
    const double median = percentile(times, 50);
    state.counters["mean_ms"] = 1e3 * perFrame;
    state.counters["median_ms"] = 1e3 * median;
    state.counters["p99_ms"] = 1e3 * percentile(times, 99);
    state.counters["max_ms"] = 1e3 * times.back();
    state.counters["first_ms"] = 1e3 * start[0];
    // Frames 2 .. 10: no size change, so nothing may be paid there once.
    const double early = *std::max_element(start.begin() + 1, start.end());
    state.counters["early_max_ms"] = 1e3 * early;
    state.counters["early_x_median"] = early / median;
}

// Two cases of one size, type and scale on one machine, timed in alternation: a round runs a
// stretch of frames of the first, then of the second, and the median over the rounds of their
// ratio (x_other) is reported, so that a load that comes and goes weighs on both alike. The
// benchmark's own time is the first case's.
void versusBenchmark(benchmark::State& state, Case c, Format other) {
    Case d = c;
    d.format = other;
    const std::vector<Frame>& mine = clip(c.size.width, c.size.height, c.format.fourcc);
    const std::vector<Frame>& theirs = clip(d.size.width, d.size.height, d.format.fourcc);
    useThreads(c.single);
    std::unique_ptr<JitterquellOpenCv> s = makeStabiliser(c);
    std::unique_ptr<JitterquellOpenCv> t = makeStabiliser(d);
    Frame captureMine(mine[0]);
    Frame captureTheirs(theirs[0]);
    Frame dstMine;
    Frame dstTheirs;
    warmUp(*s, mine, captureMine, dstMine);
    warmUp(*t, theirs, captureTheirs, dstTheirs);
    size_t next = 0;
    // A stretch of frames of one stabiliser; seconds per frame.
    auto stretch = [&](JitterquellOpenCv& stabiliser, const std::vector<Frame>& frames,
                       Frame& capture, Frame& dst, size_t start) {
        constexpr int kFrames = 8;
        double seconds = 0.0;
        for (int i = 0; i < kFrames; ++i) {
            capture = frames[(start + static_cast<size_t>(i)) % frames.size()];
            const double begin = now();
            stabiliser.stabilise(capture, dst);
            seconds += now() - begin;
        }
        return seconds / kFrames;
    };
    std::vector<double> ratios;
    std::vector<double> firsts;
    std::vector<double> seconds;
    for (auto _ : state) {
        const double a = stretch(*s, mine, captureMine, dstMine, next);
        const double b = stretch(*t, theirs, captureTheirs, dstTheirs, next);
        next += 8;
        state.SetIterationTime(a);
        ratios.push_back(a / b);
        firsts.push_back(a);
        seconds.push_back(b);
    }
    state.counters["x_other"] = medianOf(ratios);
    state.counters["median_ms"] = 1e3 * medianOf(firsts);
    state.counters["other_median_ms"] = 1e3 * medianOf(seconds);
}

// ---- The cycle stage by stage --------------------------------------------------------

// The cycle of `stabilise` run stage by stage through the test seam, each stage timed; the
// feature detection is timed again on its own (it is part of the estimation).
void stagesBenchmark(benchmark::State& state, Case c) {
    const std::vector<Frame>& frames = clip(c.size.width, c.size.height, c.format.fourcc);
    useThreads(c.single);
    std::unique_ptr<JitterquellOpenCv> s = makeStabiliser(c);
    Frame capture(frames[0]);
    Frame dst;
    warmUp(*s, frames, capture, dst);
    double prepare = 0.0;
    double estimate = 0.0;
    double smooth = 0.0;
    double transform = 0.0;
    double detect = 0.0;
    double pyramid = 0.0;
    double track = 0.0;
    double cvTrack = 0.0;
    double fit = 0.0;
    std::vector<cv::Mat> previousPyramid;
    std::vector<cv::Mat> currentPyramid;
    std::vector<cv::Point2f> tracked;
    std::vector<uint8_t> status;
    std::vector<float> error;
    std::vector<cv::Point2f> from;
    std::vector<cv::Point2f> to;
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        capture = frames[next];
        next = next + 1 == frames.size() ? 0 : next + 1;
        state.ResumeTiming();
        const Frame& src = capture;
        P::cycleParams(*s) = P::liveParams(*s);
        double t = now();
        P::prepareFrame(*s, src);
        prepare += now() - t;
        t = now();
        if (c.type == TYPE_2D_FFT) {
            P::estimateFft(*s);
        } else {
            P::estimateOpticalFlow(*s);
        }
        estimate += now() - t;
        t = now();
        P::smoothOffsets(*s);
        smooth += now() - t;
        t = now();
        P::transformFrame(*s, src, dst);
        transform += now() - t;
        if (c.type != TYPE_2D_FFT) {
            // The parts of the estimation again, one by one, with the stage's settings.
            const cv::Mat& previous = P::grayFrame(*s, P::curIndex(*s));
            const cv::Mat& current = P::grayFrame(*s, 1 - P::curIndex(*s));
            t = now();
            const std::vector<cv::Point2f> points =
                P::detectFeatures(*s, previous.data, static_cast<uint32_t>(previous.cols),
                                  static_cast<uint32_t>(previous.rows));
            detect += now() - t;
            t = now();
            buildTrackingPyramid(current, currentPyramid);
            pyramid += now() - t;
            buildTrackingPyramid(previous, previousPyramid);
            if (points.size() >= 16) {
                t = now();
                trackFeaturesReference(previousPyramid, currentPyramid, points, tracked, status,
                                       error);
                cvTrack += now() - t;
                t = now();
                trackFeatures(previousPyramid, currentPyramid, points, tracked, status, error);
                track += now() - t;
                from.clear();
                to.clear();
                for (size_t i = 0; i < points.size(); ++i) {
                    if (status[i] == 1) {
                        from.push_back(points[i]);
                        to.push_back(tracked[i]);
                    }
                }
                if (from.size() >= 16) {
                    t = now();
                    benchmark::DoNotOptimize(cv::estimateAffinePartial2D(
                        from, to, cv::noArray(), cv::RANSAC, 3.0, 2000, 0.99, 10));
                    fit += now() - t;
                }
            }
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["prepare_ms"] = 1e3 * prepare / n;
    state.counters["estimate_ms"] = 1e3 * estimate / n;
    state.counters["detect_ms"] = 1e3 * detect / n;
    state.counters["pyramid_ms"] = 1e3 * pyramid / n;
    state.counters["track_ms"] = 1e3 * track / n;
    state.counters["cvtrack_ms"] = 1e3 * cvTrack / n;
    state.counters["fit_ms"] = 1e3 * fit / n;
    state.counters["smooth_ms"] = 1e3 * smooth / n;
    state.counters["transform_ms"] = 1e3 * transform / n;
}

// ---- The whole-pixel move ------------------------------------------------------------

// The frame transformation of types 0 and 1 on its own: a move by whole pixels, which
// changes from call to call, over a border kept from the previous output (transparent) or
// cleared (opaque).
void moveBenchmark(benchmark::State& state, int w, int h, Fourcc fourcc, bool transparent) {
    const Frame& src = clip(w, h, fourcc)[0];
    JitterquellOpenCv s;
    P::cycleParams(s).type = TYPE_2D;
    P::cycleParams(s).transparentBorder = transparent;
    Frame dst;
    int call = 0;
    for (auto _ : state) {
        P::offsetX(s) = 7.3 - call % 5;
        P::offsetY(s) = -3.2 + call % 3;
        P::offsetA(s) = 0.0;
        ++call;
        P::transformFrame(s, src, dst);
    }
    benchmark::DoNotOptimize(dst.data[0]);
}

// ---- The previous output for the transparent border ----------------------------------

// How a host gets the previous output into the uncovered border of its destination.
enum class BorderWay {
    Reused,    // one destination for every frame: it holds the previous output (today's best)
    HostCopy,  // a new destination every frame, the host copies the previous output into it
    Kept,      // a new destination every frame, the library's kept previous output fills it
};

const char* borderWayName(BorderWay way) {
    switch (way) {
        case BorderWay::Reused:
            return "reused";
        case BorderWay::HostCopy:
            return "hostcopy";
        case BorderWay::Kept:
            break;
    }
    return "kept";
}

// The frame transformation on its own with the transparent border, moved by a shaking path
// (whole pixels for type 1, turned and sub-pixel for type 2), into destinations taken in turn
// from a pool of three as a host's buffer pool hands them out. band_bytes is what the kept
// previous output copied per frame (band and fill), as a share of the picture in band_x_frame.
void borderBenchmark(benchmark::State& state, int w, int h, Fourcc fourcc, int type,
                     BorderWay way) {
    useThreads(true);
    const Frame& src = clip(w, h, fourcc)[0];
    JitterquellOpenCv s;
    P::cycleParams(s) = P::liveParams(s);
    P::cycleParams(s).type = type;
    P::cycleExtensions(s).keepPrevious = way == BorderWay::Kept;
    std::vector<Frame> pool(way == BorderWay::Reused ? 1 : 3, Frame(src.width, src.height, fourcc));
    const FrameView from = frameView(const_cast<Frame&>(src));
    int call = 0;
    uint64_t copied = 0;
    for (auto _ : state) {
        Frame& previous = pool[static_cast<size_t>(call) % pool.size()];
        Frame& dst = pool[static_cast<size_t>(call + 1) % pool.size()];
        P::offsetX(s) = 7.3 - call % 5;
        P::offsetY(s) = -3.2 + call % 3;
        P::offsetA(s) = type == TYPE_3D ? 0.002 * (call % 4 - 1.5) : 0.0;
        ++call;
        if (way == BorderWay::HostCopy) {
            std::memcpy(dst.data, previous.data, dst.size);
        }
        P::transformView(s, from, frameView(dst));
        copied += P::transformState(s).kept.copiedBytes();
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["band_bytes"] = static_cast<double>(copied) / frames;
    state.counters["band_x_frame"] = static_cast<double>(copied) / frames / src.size;
}

std::string caseName(const char* family, const Case& c) {
    return std::string(family) + "/type" + std::to_string(c.type) + "/" + c.format.name + "/" +
           sizeName(c.size.width, c.size.height) + "/scale" + std::to_string(c.scale) + "/" +
           threadsName(c.single);
}

// Milliseconds; the calling thread's CPU time with one OpenCV thread, the wall clock otherwise.
void timing(benchmark::internal::Benchmark* b, bool single) {
    b->Unit(benchmark::kMillisecond);
    if (!single) {
        b->UseRealTime();
    }
}

void registerAll() {
    for (bool single : {true, false}) {
        for (const Geometry& g : kSizes) {
            for (const Format& f : kFormats) {
                const std::string tail = std::string(f.name) + "/" + sizeName(g.width, g.height) +
                                         "/" + threadsName(single);
                timing(benchmark::RegisterBenchmark(("floor/memcpy/" + tail).c_str(),
                                                    floorBenchmark<MemcpyFloor, int, int, Fourcc>,
                                                    single, g.width, g.height, f.fourcc),
                       single);
                timing(benchmark::RegisterBenchmark(("floor/warpAffine/" + tail).c_str(),
                                                    floorBenchmark<WarpFloor, int, int, Fourcc>,
                                                    single, g.width, g.height, f.fourcc),
                       single);
                if (f.fourcc != NV12) {
                    timing(benchmark::RegisterBenchmark(("floor/ownWarp/" + tail).c_str(),
                                                        ownWarpBenchmark, single, g.width, g.height,
                                                        f.fourcc),
                           single);
                }
            }
            for (const Format& f : kPlanarFormats) {
                const std::string tail = std::string(f.name) + "/" + sizeName(g.width, g.height) +
                                         "/" + threadsName(single);
                timing(benchmark::RegisterBenchmark(("floor/planarWarp/" + tail).c_str(),
                                                    planarWarpBenchmark, single, g.width, g.height,
                                                    f.fourcc),
                       single);
            }
        }
        if (single) {
            for (const Geometry& g : kSizes) {
                for (const Format& f : kFormats) {
                    for (const bool transparent : {true, false}) {
                        const std::string name = std::string("move/") +
                                                 (transparent ? "transparent/" : "opaque/") +
                                                 f.name + "/" + sizeName(g.width, g.height);
                        timing(benchmark::RegisterBenchmark(name.c_str(), moveBenchmark, g.width,
                                                            g.height, f.fourcc, transparent),
                               single);
                    }
                }
            }
        }
        if (single) {
            for (const Geometry& g : kSizes) {
                for (const Format& f : kFormats) {
                    for (int type : {TYPE_2D, TYPE_3D}) {
                        for (BorderWay way :
                             {BorderWay::Reused, BorderWay::HostCopy, BorderWay::Kept}) {
                            const std::string name = std::string("border/") + borderWayName(way) +
                                                     "/type" + std::to_string(type) + "/" + f.name +
                                                     "/" + sizeName(g.width, g.height);
                            timing(
                                benchmark::RegisterBenchmark(name.c_str(), borderBenchmark, g.width,
                                                             g.height, f.fourcc, type, way),
                                single);
                        }
                    }
                }
            }
        }
        for (int n : {256, 512}) {
            timing(benchmark::RegisterBenchmark(
                       ("floor/dft_idft/N" + std::to_string(n) + "/" + threadsName(single)).c_str(),
                       floorBenchmark<DftFloor, int>, single, n),
                   single);
        }
    }
    for (bool single : {true, false}) {
        for (int type = 0; type <= 2; ++type) {
            for (const Geometry& g : kSizes) {
                for (const Format& f : kFormats) {
                    for (int scale : {1, 2}) {
                        const Case c{type, f, g, scale, single};
                        timing(benchmark::RegisterBenchmark(caseName("stabilise", c).c_str(),
                                                            stabiliseBenchmark, c)
                                   ->Iterations(kTimedFrames),
                               single);
                    }
                }
            }
        }
        for (const Geometry& g : kSizes) {
            for (const Format& f : kPlanarFormats) {
                for (int scale : {1, 2}) {
                    const Case c{TYPE_3D, f, g, scale, single};
                    timing(benchmark::RegisterBenchmark(caseName("stabilise", c).c_str(),
                                                        stabiliseBenchmark, c)
                               ->Iterations(kTimedFrames),
                           single);
                }
            }
        }
        // The warped camera formats against YUV24 of the same size, in alternation.
        for (const Geometry& g : kSizes) {
            for (const Format& f : kPlanarFormats) {
                for (int scale : {1, 2}) {
                    const Case c{TYPE_3D, f, g, scale, single};
                    const std::string name = caseName("versus", c) + "/vs_YUV24";
                    benchmark::RegisterBenchmark(name.c_str(), versusBenchmark, c, kFormats[0])
                        ->Iterations(200)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
    for (int type = 0; type <= 2; ++type) {
        for (const Geometry& g : kSizes) {
            for (const Format& f : kFormats) {
                for (int scale : {1, 2}) {
                    const Case c{type, f, g, scale, true};
                    timing(benchmark::RegisterBenchmark(caseName("stages", c).c_str(),
                                                        stagesBenchmark, c),
                           true);
                }
            }
        }
    }
}

// The usual console output, then one summary table of the stabilise and stage cases.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (const Run& run : reports) {
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                runs_.push_back(run);
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto value = [](const Run& run, const char* name) {
            const auto found = run.counters.find(name);
            return found == run.counters.end() ? 0.0 : found->second.value;
        };
        auto millis = [](const Run& run) {
            const bool single = run.benchmark_name().find("/cv1") != std::string::npos;
            return (single ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime()) *
                   benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                   benchmark::GetTimeUnitMultiplier(run.time_unit);
        };
        // Per case: the mean and its ratios to the floors, the percentiles of the timed
        // frames, the first frame of a new stream (which sizes the working images) and the
        // slowest of the next nine, also as a multiple of the median.
        std::printf("\n%-50s %8s %8s %8s %8s %8s %8s %8s %7s %7s %7s\n", "case (ms/frame)", "mean",
                    "median", "p99", "max", "first", "2..10", "x_med", "x_mcpy", "x_warp", "x_dft");
        std::map<std::string, std::pair<double, double>> floors;
        for (const Run& run : runs_) {
            const std::string name = run.benchmark_name();
            if (name.rfind("stabilise/", 0) == 0) {
                std::printf("%-50s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.2f %7.2f %7.2f %7.2f\n",
                            name.c_str(), value(run, "mean_ms"), value(run, "median_ms"),
                            value(run, "p99_ms"), value(run, "max_ms"), value(run, "first_ms"),
                            value(run, "early_max_ms"), value(run, "early_x_median"),
                            value(run, "x_memcpy"), value(run, "x_warp"), value(run, "x_dft"));
            } else if (name.rfind("floor/", 0) == 0) {
                floors[name] = std::make_pair(millis(run), value(run, "x_cv"));
            }
        }
        // The own warp carries its time over cv::warpAffine's, the two run in alternation.
        std::printf("\n%-50s %10s %10s\n", "floor", "ms", "x_cv");
        for (const auto& floor : floors) {
            if (floor.second.second > 0.0) {
                std::printf("%-50s %10.3f %10.2f\n", floor.first.c_str(), floor.second.first,
                            floor.second.second);
            } else {
                std::printf("%-50s %10.3f\n", floor.first.c_str(), floor.second.first);
            }
        }
        bool header = false;
        for (const Run& run : runs_) {
            const std::string name = run.benchmark_name();
            if (name.rfind("stages/", 0) != 0) {
                continue;
            }
            if (!header) {
                std::printf("\n%-46s %8s %8s %8s %8s %8s %8s %8s %8s %8s %10s\n",
                            "stages (ms/frame)", "all+re", "prepare", "estimate", "smooth",
                            "transfm", "(detect)", "(pyramid)", "(track)", "(fit)", "(cv track)");
                header = true;
            }
            std::printf("%-46s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %10.3f\n",
                        name.c_str(), millis(run), value(run, "prepare_ms"),
                        value(run, "estimate_ms"), value(run, "smooth_ms"),
                        value(run, "transform_ms"), value(run, "detect_ms"),
                        value(run, "pyramid_ms"), value(run, "track_ms"), value(run, "fit_ms"),
                        value(run, "cvtrack_ms"));
        }
    }

private:
    std::vector<Run> runs_;
};

}  // namespace

int main(int argc, char** argv) {
    defaultThreads = cv::getNumThreads();
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
