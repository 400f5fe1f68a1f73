// Per-frame cost of the jitterquell element against the library's own stabilise call on the
// same frames: 1280 x 720 NV12 and I420 with tight rows, so the element reads the input in place
// and the stabiliser writes into the output buffer. Run from the build tree:
//   build/gst/jitterquell-gst-bench [rounds]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gst/check/gstharness.h>

#include "Frame.h"
#include "GstTestSupport.h"
#include "JitterquellOpenCv.h"
#include "JitterquellParamTable.h"
#include "Quality.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 16;
const int kShakeX[kFrames] = {0, 3, -2, 4, -3, 1, 5, -4, 2, -1, 3, -5, 0, 2, -2, 1};
const int kShakeY[kFrames] = {0, -2, 3, -1, 4, -3, 2, 1, -4, 3, -2, 2, 1, -1, 0, 2};

// A shaky clip of kFrames tight pictures; the run loops over it.
std::vector<std::vector<uint8_t>> clip(qv::quell::Fourcc fourcc) {
    const cv::Mat view = qv::gsttest::scene(kWidth + 32, 11);
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(qv::gsttest::tightPicture(fourcc, kWidth, kHeight, view, 16 + kShakeX[i],
                                                   16 + kShakeY[i]));
    }
    return frames;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Sends the same shaky clip through the library alone and through the element, frame by frame
// in turn, so that a busy machine slows both alike. The harness runs the element in this
// thread, so the thread's CPU time covers all of its work.
bool measure(const char* name, qv::quell::Fourcc fourcc, int rounds, bool holdLast) {
    const std::vector<std::vector<uint8_t>> bytes = clip(fourcc);
    std::vector<qv::quell::Frame> frames;
    for (const std::vector<uint8_t>& b : bytes) {
        frames.emplace_back(kWidth, kHeight, fourcc, static_cast<uint32_t>(b.size()), b.data());
    }
    qv::quell::JitterquellOpenCv stabiliser;
    stabiliser.init(qv::quell::recommendedParams());
    qv::quell::Frame dst = frames[0];

    GstHarness* h = gst_harness_new("jitterquell");
    if (h == nullptr) {
        std::fprintf(stderr, "jitterquell-gst-bench: the jitterquell element is not found\n");
        return false;
    }
    const std::string caps = std::string("video/x-raw,format=") + name +
                             ",width=" + std::to_string(kWidth) +
                             ",height=" + std::to_string(kHeight) + ",framerate=30/1";
    gst_harness_set_src_caps_str(h, caps.c_str());
    GstVideoInfo info;
    gst_video_info_set_format(&info, gst_video_format_from_string(name), kWidth, kHeight);
    std::vector<GstBuffer*> buffers;
    for (const std::vector<uint8_t>& b : bytes) {
        buffers.push_back(qv::gsttest::bufferOf(info, fourcc, b));
    }

    std::vector<double> library;
    std::vector<double> element;
    const int warmUp = kFrames;
    GstBuffer* last = nullptr;
    for (int i = 0; i < warmUp + rounds * kFrames; ++i) {
        // The two runs of a frame take turns going first, so that neither always finds the
        // caches as the other left them.
        double libraryTime = 0.0;
        double elementTime = 0.0;
        GstBuffer* out = nullptr;
        for (int turn = 0; turn < 2; ++turn) {
            const double t0 = threadSeconds();
            if ((turn == 0) == (i % 2 == 0)) {
                stabiliser.stabilise(frames[i % kFrames], dst);
                libraryTime = threadSeconds() - t0;
            } else {
                gst_harness_push(h, gst_buffer_ref(buffers[i % kFrames]));
                out = gst_harness_pull(h);
                elementTime = threadSeconds() - t0;
            }
        }
        // A sink that keeps its last frame releases each output only when the next arrives.
        if (last != nullptr) {
            gst_buffer_unref(last);
            last = nullptr;
        }
        if (holdLast) {
            last = out;
        } else {
            gst_buffer_unref(out);
        }
        if (i >= warmUp) {
            library.push_back(1e6 * libraryTime);
            element.push_back(1e6 * elementTime);
        }
    }
    if (last != nullptr) {
        gst_buffer_unref(last);
    }
    for (GstBuffer* b : buffers) {
        gst_buffer_unref(b);
    }
    gst_harness_teardown(h);

    // Each frame's two runs are next to each other in time, so the median of their
    // differences is the least disturbed by what else the machine does.
    std::vector<double> added;
    for (size_t k = 0; k < library.size(); ++k) {
        added.push_back(element[k] - library[k]);
    }
    const qv::tools::TimeStats lib = qv::tools::timeStats(library);
    const qv::tools::TimeStats elem = qv::tools::timeStats(element);
    const qv::tools::TimeStats diff = qv::tools::timeStats(added);
    std::printf(
        "%s %dx%d %-8s %zu frames: library median %.1f us, element median %.1f us, "
        "added per frame (median of pairs) %+.1f us = %+.1f %%\n",
        name, kWidth, kHeight, holdLast ? "held" : "released", library.size(), lib.median,
        elem.median, diff.median, 100.0 * diff.median / lib.median);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: jitterquell-gst-bench [ROUNDS of 16 frames, default 20]\n");
        return 2;
    }
    qv::gsttest::initGstreamer(JQ_GST_PLUGIN_DIR, JQ_GST_REGISTRY, "");
    std::printf("per-frame thread CPU time, 1280x720, tight rows, recommended parameters\n");
    std::printf(
        "released: downstream lets go of each output before the next frame, which is\n"
        "          then written into the same buffer; held: downstream keeps the last\n"
        "          output (a sink's last sample), so the element copies it first\n");
    bool ok = true;
    for (bool hold : {false, true}) {
        ok = ok && measure("NV12", qv::quell::NV12, rounds, hold) &&
             measure("I420", qv::quell::YU12, rounds, hold);
    }
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
