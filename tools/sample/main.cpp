// jitterquell-sample: writes a deterministic shaky clip and the true camera path of every frame.
#include <csignal>
#include <cstdio>
#include <string>

#include "CommandLine.h"
#include "FilePaths.h"
#include "GroundTruth.h"
#include "Progress.h"
#include "Scene.h"
#include "VideoFiles.h"

using namespace qv::tools;

namespace {

// The ranges and defaults here are typed by hand. They must be kept equal to the bounds passed in
// run and to the initial values in SampleSettings.
const char* kUsage =
    "Usage: jitterquell-sample OUT [options]\n"
    "\n"
    "Writes a deterministic shaky clip to OUT (.mp4, .mkv or .avi) and its ground truth to a\n"
    "CSV file. The scene is rendered by the program: noise at several scales, shapes, lines,\n"
    "text and a few independently moving objects, filmed by a camera that pans slowly and\n"
    "shakes in x, y and angle.\n"
    "\n"
    "Options:\n"
    "  --width W        frame width, even, 32..7680 (default 640)\n"
    "  --height H       frame height, even, 32..4320 (default 360)\n"
    "  --frames N       number of frames, 2..100000 (default 150)\n"
    "  --fps F          frames per second written in the file, 1..240 (default 30)\n"
    "  --jitter PX      standard deviation of the shake in x and y, pixels, 0..100 (default 4)\n"
    "  --rotation DEG   standard deviation of the rotational shake, degrees, 0..10 (default 0.5)\n"
    "  --pan PX         horizontal pan: the picture drifts PX pixels per frame, positive to\n"
    "                   the right, -50..50 (default 0.5)\n"
    "  --pan-y PX       vertical pan, positive downwards, -50..50 (default 0)\n"
    "  --shake KIND     quick (default: neighbouring frames are related, the motion changes\n"
    "                   within a few frames) or handheld (a slow sway over about a second)\n"
    "  --objects N      independently moving objects, 0..10 (default 3)\n"
    "  --seed S         random seed, 0..4294967295 (default 1)\n"
    "  --truth FILE     ground truth CSV (default: OUT with the extension .csv)\n"
    "  --quiet          no progress on standard error\n"
    "  --help           this text\n"
    "\n"
    "Ground truth: one row per frame, 'frame,dx,dy,angle'. The scene point shown at pixel p of\n"
    "a steady reference view appears in the frame at R(angle) (p - c) + c + (dx, dy), with\n"
    "c = ((W-1)/2, (H-1)/2) the middle of the picture, x to the right, y downwards, dx and dy\n"
    "in pixels and angle in radians, positive clockwise on the screen. This is the sign of the\n"
    "stabiliser's measured motion: its compensation is about the opposite of the shake.\n";

// volatile sig_atomic_t is a type that a signal handler may write while the main flow reads it.
volatile std::sig_atomic_t interrupted = 0;
// The handler only sets the flag. Closing the video and writing the CSV happen in run, because
// file work is not allowed inside a signal handler.
extern "C" void onInterrupt(int) {
    interrupted = 1;
}

// Reads all options first, then checks what depends on several of them, and opens the video only
// after that. Errors leave as exceptions, which main turns into an exit status.
int run(int argc, char** argv) {
    SampleSettings s;
    std::string out;
    std::string truth;
    bool quiet = false;
    ArgumentReader args(argc, argv);
    while (args.next()) {
        const std::string& n = args.name();
        if (!args.isOption()) {
            // There is one output, so a second plain argument is handed to unknown().
            if (!out.empty()) {
                args.unknown();
            }
            out = n;
        } else if (n == "help") {
            // Help ends the run at once: later arguments are not looked at and no output name is
            // needed.
            args.flag();
            std::fputs(kUsage, stdout);
            return EXIT_OK;
        } else if (n == "width") {
            s.width = static_cast<int>(args.integerValue(32, 7680));
        } else if (n == "height") {
            s.height = static_cast<int>(args.integerValue(32, 4320));
        } else if (n == "frames") {
            s.frames = static_cast<int>(args.integerValue(2, 100000));
        } else if (n == "fps") {
            s.fps = args.numberValue(1.0, 240.0);
        } else if (n == "jitter") {
            s.jitter = args.numberValue(0.0, 100.0);
        } else if (n == "rotation") {
            s.rotation = args.numberValue(0.0, 10.0);
        } else if (n == "pan") {
            s.panX = args.numberValue(-50.0, 50.0);
        } else if (n == "pan-y") {
            s.panY = args.numberValue(-50.0, 50.0);
        } else if (n == "shake") {
            // Lower-casing accepts "Handheld" as well; the error message shows the lower-cased
            // word.
            const std::string kind = lowerCase(args.value());
            if (kind != "quick" && kind != "handheld") {
                throw ToolError(EXIT_USAGE,
                                "option --shake: '" + kind + "' is neither quick nor handheld");
            }
            s.handheld = kind == "handheld";
        } else if (n == "objects") {
            s.objects = static_cast<int>(args.integerValue(0, 10));
        } else if (n == "seed") {
            s.seed = static_cast<uint64_t>(args.integerValue(0, 4294967295LL));
        } else if (n == "truth") {
            truth = args.value();
        } else if (n == "quiet") {
            args.flag();
            quiet = true;
        } else {
            args.unknown();
        }
    }
    if (out.empty()) {
        throw ToolError(EXIT_USAGE, "no output file given (try --help)");
    }
    // The clip goes through a plain cv::VideoWriter, which drops the last column or row of an odd
    // size. Such a file would no longer match c = ((W-1)/2, (H-1)/2) in the ground truth, so
    // 641x360 is refused.
    if (s.width % 2 != 0 || s.height % 2 != 0) {
        throw ToolError(EXIT_USAGE, "the frame size must be even, not " + std::to_string(s.width) +
                                        "x" + std::to_string(s.height));
    }
    // Done after the loop because --truth may stand before or after OUT. For "clip.mp4" the
    // default is "clip.csv".
    if (truth.empty()) {
        truth = replaceExtension(out, ".csv");
    }
    checkVideoExtension(out, "output");
    // Compared once the default name is filled in. If both were one file, the CSV written at the
    // end would replace the finished video.
    if (samePath(out, truth)) {
        throw ToolError(EXIT_USAGE, "the video and the ground truth would both be '" + out + "'");
    }
    checkOutputFile(out, "output");
    checkOutputFile(truth, "--truth");

    quietOpenCvLog();
    // The renderer and the CSV both use this one path, which is what makes the truth describe the
    // frames that were drawn.
    const std::vector<Pose> path = cameraPath(s);
    const SceneRenderer scene(s, path);
    cv::VideoWriter writer;
    openVideoWriter(writer, out, s.fps, cv::Size(s.width, s.height));
    // Installed only once the writer is open. Before this point an interrupt has its default
    // effect and simply ends the program; from here on it ends the loop and lets the file be
    // finished.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    Progress progress(s.frames, quiet);
    cv::Mat frame;
    // Counts the frames handed to the writer and is needed after the loop. The flag is tested
    // between frames, so an interrupt lets the current frame finish; one that comes before the
    // first frame leaves 0 and an empty truth path.
    int written = 0;
    for (; written < s.frames && !interrupted; ++written) {
        scene.render(written, frame);
        writer.write(frame);
        progress.update(written + 1);
    }
    // The file must be finished before verifyWrittenVideo opens it for reading.
    writer.release();
    progress.finish(written);
    // The truth always matches the frames in the file, also after an interruption.
    writeTruthCsv(truth, std::vector<Pose>(path.begin(), path.begin() + written));
    // Throws when fewer frames can be read back than were written. The CSV is already on disk by
    // then, so it remains even if this check fails.
    verifyWrittenVideo(out, written);
    // Reported even with --quiet, and with an exit status of its own, so that a script can tell a
    // shortened clip from a complete one.
    if (interrupted) {
        std::fprintf(stderr,
                     "jitterquell-sample: interrupted after frame %d; '%s' holds %d frames\n",
                     written, out.c_str(), written);
        return EXIT_INTERRUPTED;
    }
    if (!quiet) {
        std::printf("%s: %d frames of %dx%d at %g fps\n%s: ground truth\n", out.c_str(), written,
                    s.width, s.height, s.fps, truth.c_str());
    }
    return EXIT_OK;
}

}  // namespace

// A ToolError brings its own exit status, so it is caught ahead of the general handler, which
// would lose it. Other standard exceptions, including those OpenCV throws, end as EXIT_FAILED.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const ToolError& e) {
        std::fprintf(stderr, "jitterquell-sample: %s\n", e.what());
        return e.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jitterquell-sample: %s\n", e.what());
        return EXIT_FAILED;
    }
}
