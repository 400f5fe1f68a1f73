// jitterquell-stabilise: stabilises a video file with the library and reports how it went.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Crop.h"
#include "FilePaths.h"
#include "FrameProbe.h"
#include "FrameWarp.h"
#include "GroundTruth.h"
#include "JitterquellOpenCv.h"
#include "MotionEstimate.h"
#include "Options.h"
#include "PathPlot.h"
#include "PathSmoothing.h"
#include "PixelPacking.h"
#include "Progress.h"
#include "Quality.h"
#include "Report.h"
#include "VideoFiles.h"

using namespace qv::tools;
using qv::quell::Frame;
using qv::quell::JitterquellOpenCv;

namespace {

// A signal handler may portably write only an object of this kind. The frame loop polls it once
// per round, so the frame in hand is finished before the run winds down.
volatile std::sig_atomic_t interrupted = 0;
extern "C" void onInterrupt(int) {
    interrupted = 1;
}

// Messages go to standard error, which leaves standard output to the summary and the help text.
void warn(const std::string& message) {
    std::fprintf(stderr, "jitterquell-stabilise: %s\n", message.c_str());
}

// Every file the run will write, with the name its option gives it in messages.
struct OutputFile {
    std::string path;
    std::string what;
};

// Runs before any video is opened, so a bad name costs nothing. Extensions and inputs come first,
// then clashes between the paths, and the check of each output last.
void checkFiles(const StabiliseOptions& o) {
    checkInputFile(o.input, "input");
    checkVideoExtension(o.output, "output");
    if (!o.compare.empty()) {
        checkVideoExtension(o.compare, "--compare");
    }
    if (!o.plot.empty() && extensionOf(o.plot) != ".png") {
        throw ToolError(EXIT_USAGE, "--plot '" + o.plot + "': the plot is a PNG file (.png)");
    }
    if (!o.truth.empty()) {
        checkInputFile(o.truth, "--truth");
    }
    // Options that were not given have empty paths and are left out, so that two of them are not
    // taken for the same file.
    std::vector<OutputFile> outputs{{o.output, "output"}};
    for (const OutputFile& f : {OutputFile{o.compare, "--compare"},
                                OutputFile{o.report, "--report"}, OutputFile{o.plot, "--plot"}}) {
        if (!f.path.empty()) {
            outputs.push_back(f);
        }
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (samePath(outputs[i].path, o.input)) {
            throw ToolError(EXIT_USAGE, outputs[i].what + " '" + outputs[i].path +
                                            "' is the input file; it would be overwritten");
        }
        if (!o.truth.empty() && samePath(outputs[i].path, o.truth)) {
            throw ToolError(EXIT_USAGE, outputs[i].what + " '" + outputs[i].path +
                                            "' is the --truth file; it would be overwritten");
        }
        // Comparing only with earlier entries meets each pair once: four outputs make six
        // comparisons.
        for (size_t k = 0; k < i; ++k) {
            if (samePath(outputs[i].path, outputs[k].path)) {
                throw ToolError(EXIT_USAGE, outputs[i].what + " and " + outputs[k].what +
                                                " are the same file '" + outputs[i].path + "'");
            }
        }
    }
    // A clash of names is reported ahead of anything this check finds.
    for (const OutputFile& f : outputs) {
        checkOutputFile(f.path, f.what);
    }
}

// Frames over which the adaptive crop's zoom changes: a second at 30 frames per second.
constexpr int kZoomRadius = 30;

// The look-ahead run: the library's camera path measured by a stabiliser locked at
// coefficient 1 (its compensation is minus the path), the smoothed path, and what the tool
// applies to each frame.
struct LookaheadPlan {
    qv::quell::Fourcc format;
    int type;
    int width;
    int height;
    float constX;
    float constY;
    // The three vectors share the frame number as index. The path grows while measuring and may
    // run ahead of the other two, which must hold an entry for a frame before that frame is
    // corrected.
    std::vector<PathPoint> raw;       // one point per measured frame
    std::vector<Similarity> applied;  // the compensation carried out, per output frame
    std::vector<double> zoom;         // the crop's zoom, per output frame

    // The correction is the smoothed position minus the measured one: a path at x = 12 smoothed to
    // 10 moves the picture by -2, plus the constant shift. The difference is taken in double
    // before narrowing to float, so a long pan with large coordinates does not cost precision.
    Similarity compensation(const PathPoint& smooth, const PathPoint& path) const {
        return appliedCompensation(static_cast<float>(smooth.x - path.x) + constX,
                                   static_cast<float>(smooth.y - path.y) + constY,
                                   static_cast<float>(smooth.a - path.a), type, 0.0f, format, width,
                                   height);
    }
};

// Places the source and the result side by side, each with its label.
void sideBySide(const cv::Mat& left, const cv::Mat& right, cv::Mat& out) {
    // create allocates only when size or type changes, so repeated calls with the same picture
    // size reuse one buffer.
    out.create(left.rows, left.cols * 2, CV_8UC3);
    left.copyTo(out(cv::Rect(0, 0, left.cols, left.rows)));
    right.copyTo(out(cv::Rect(left.cols, 0, right.cols, right.rows)));
    // Labels grow with the picture: 1080 rows give scale 1.8, thickness 3 and a first label at
    // (18, 50). At 240 rows and below the scale stays at 0.4, and the thickness, which would
    // truncate to 0, is held at 1.
    const double scale = std::max(0.4, left.rows / 600.0);
    const int thick = std::max(1, static_cast<int>(scale * 2));
    const cv::Point at(static_cast<int>(10 * scale), static_cast<int>(28 * scale));
    for (int k = 0; k < 2; ++k) {
        const char* label = k == 0 ? "source" : "stabilised";
        const cv::Point p(at.x + k * left.cols, at.y);
        // A black copy two units thicker lies under the white one and leaves an outline, so the
        // label reads on bright and dark pictures alike.
        cv::putText(out, label, p, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar::all(0), thick + 2,
                    cv::LINE_AA);
        cv::putText(out, label, p, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar::all(255), thick,
                    cv::LINE_AA);
    }
}

// Does the whole run: checks, set-up, the frame loop, reading the results back, then plot and
// reports. Problems during set-up leave as exceptions. Once the loop has begun, failures are
// recorded as a stop reason and an exit status instead, so that the files are still closed,
// verified and reported.
int run(int argc, char** argv) {
    const StabiliseOptions o = parseOptions(argc, argv);
    if (o.help) {
        std::fputs(stabiliseUsage().c_str(), stdout);
        return EXIT_OK;
    }
    quietOpenCvLog();

    // The library judges its own parameters before any file is touched.
    JitterquellOpenCv stabiliser;
    applyParameters(stabiliser, o.settings);
    checkFiles(o);
    std::vector<Pose> truth;
    if (!o.truth.empty()) {
        truth = readTruthCsv(o.truth);
    }

    cv::VideoCapture capture;
    openVideoReader(capture, o.input);
    cv::Mat source;
    // The first frame is read ahead of the loop because buffers, writers and the format check need
    // its size. The loop therefore starts with a frame in hand and fetches the next one at the end
    // of each round.
    if (!capture.read(source) || source.empty()) {
        throw ToolError(EXIT_FAILED, "input '" + o.input + "' holds no frames");
    }
    const int width = source.cols;
    const int height = source.rows;
    // Whether the format suits the picture depends on its size, so this cannot be settled while
    // parsing the options.
    const std::string sizeProblem = formatSizeProblem(o.format, width, height);
    if (!sizeProblem.empty()) {
        throw ToolError(EXIT_USAGE, "option --format: " + sizeProblem);
    }

    RunReport report;
    report.input = o.input;
    report.output = o.output;
    report.compare = o.compare;
    report.plot = o.plot;
    report.truth = o.truth;
    report.format = formatName(o.format);
    report.smoothing = o.smoothing;
    report.width = width;
    report.height = height;
    report.inputFps = captureFps(capture);
    const long long announced = captureFrameCount(capture);

    VideoOutput writer;
    VideoOutput compareWriter;
    writer.open(o.output, report.inputFps, cv::Size(width, height), &report.outputCodec);
    // The writer may settle on a size other than the one asked for, so the report takes it from
    // the opened writer.
    report.outputWidth = writer.size().width;
    report.outputHeight = writer.size().height;
    report.outputNote = writer.note();
    if (!o.compare.empty()) {
        try {
            compareWriter.open(o.compare, report.inputFps, cv::Size(2 * width, height));
        } catch (const ToolError&) {
            // The main output already exists on disk here. It is closed before it is deleted, and
            // the bare throw passes on the original error with its exit status.
            writer.release();
            removeLeftoverVideo(o.output);
            throw;
        }
    }
    // Up to here an interrupt ends the process in the default way; from here it only sets the
    // flag, because there are now videos to finish.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // Writing to a pipe whose reader has gone then fails with an error instead of killing the
    // process with its videos unfinished.
    std::signal(SIGPIPE, SIG_IGN);

    // The decoder's own account of each frame, read beside the capture: OpenCV hides a change
    // of picture size part-way, and its frame count is only duration times rate.
    // A pipe or a device cannot be read twice, so only a plain file is probed.
    FrameProbe probe;
    std::string probeProblem;
    std::error_code ignored;
    // The error_code overload makes a failed query count as not a plain file instead of throwing.
    // In the other branch the comma expression sets the reason and yields false.
    bool probing = std::filesystem::is_regular_file(o.input, ignored)
                       ? probe.start(o.input, probeProblem)
                       : (probeProblem = "the input is not a plain file", false);
    if (!probing) {
        warn("the decoder's account of the frames cannot be read (" + probeProblem +
             "): a change of picture size or a cut-short input goes unnoticed");
    }
    bool probeKeptUp = probing;  // ffprobe reported every frame the capture gave
    long long probedFrames = 0;  // frames of the first reading checked against ffprobe
    ProbedFrame firstProbed;
    // NaN means that no time has been seen yet, which keeps a first frame at time 0 distinct. One
    // variable holds the latest reading, one the largest so far, since times may step back, and
    // one the last forward step. Times 0, 0.04 and 0.08 leave 0.08 and a step of 0.04, so the last
    // frame ends at 0.12.
    double lastTime = std::nan("");
    double latestTime = std::nan("");
    double interval = std::nan("");

    // Everything the loop touches is made once; the pictures keep their buffers.
    Frame src(static_cast<uint32_t>(width), static_cast<uint32_t>(height), o.format);
    Frame dst;
    FramePacker packer;
    cv::Mat result;
    cv::Mat sideImage;
    // Each pair holds the current and the previous luma picture, swapping roles by the parity of
    // the frame number.
    cv::Mat lumaIn[2];
    cv::Mat lumaOut[2];
    const cv::Rect crop = centreCrop(width, height);
    std::vector<double> times;
    std::vector<Similarity> applied;
    // The announced count is only a hint for reserving memory; an unknown one falls back to 1024
    // entries and the vectors still grow as needed.
    times.reserve(announced > 0 ? static_cast<size_t>(announced) : 1024);
    applied.reserve(times.capacity());
    double psnrIn = 0.0;
    double psnrOut = 0.0;
    PathEstimator estimator;
    // The path is estimated from the pictures only when a plot needs one and no true path is
    // given.
    const bool estimate = !o.plot.empty() && o.truth.empty();
    qv::quell::JitterquellParams params;
    // Read back from the library instead of the options, so that parameters nobody set are present
    // with the library's own values.
    stabiliser.getParams(params);

    struct LiveOffsets {
        double x;
        double y;
        double a;
    };
    std::vector<LiveOffsets> liveOffsets;  // the live stabiliser's compensations, for the plot

    // Look-ahead and crop: the tool measures with a locked stabiliser and applies the smoothed
    // path itself. A crop or the whole-clip window needs every frame's path before the first
    // output, so those read the input twice; a window of N frames holds N pictures instead.
    const bool ahead = o.lookahead != 0 || o.crop != CropMode::None;
    // A look-ahead of 15 without a crop runs in one pass; the same look-ahead with a crop takes
    // two, and so does a crop with a look-ahead of 0.
    const bool twoPass = ahead && (o.lookahead == kLookaheadAll || o.crop != CropMode::None);
    JitterquellOpenCv meter;
    // The meter gets the same settings as the live stabiliser, so scale and limits match, and then
    // the overrides below, which must come after this call to take effect.
    applyParameters(meter, o.settings);
    for (const auto id :
         {qv::quell::X_FILTER_COEFF, qv::quell::Y_FILTER_COEFF, qv::quell::A_FILTER_COEFF}) {
        meter.setParam(id, 1.0f);
    }
    // A constant shift would otherwise be measured as part of the camera path. The plan adds it
    // back when it works out each compensation.
    meter.setParam(qv::quell::CONST_X_OFFSET, 0.0f);
    meter.setParam(qv::quell::CONST_Y_OFFSET, 0.0f);
    PathSmoothing smoothing;
    smoothing.lookahead = o.lookahead;
    // The widths come from the same filter coefficients that steer the live path, so one setting
    // controls the strength of both.
    smoothing.sigma[0] = sigmaForCoefficient(params.xFilterCoeff);
    smoothing.sigma[1] = sigmaForCoefficient(params.yFilterCoeff);
    smoothing.sigma[2] = sigmaForCoefficient(params.aFilterCoeff);
    StreamingSmoother smoother(smoothing);
    // A frame can leave only when the widest of the three windows is filled, so the longest radius
    // sets the queue: radii of 12, 12 and 15 need room for 15 pictures. Other kinds of run hold
    // none.
    int queueLength = 0;
    for (int axis = 0; axis < 3; ++axis) {
        queueLength = std::max(queueLength, windowRadius(smoothing, axis));
    }
    FrameQueue queue(ahead && !twoPass ? static_cast<size_t>(queueLength) : 0);
    CorrectionWarp warp(width, height, o.format, params.type, params.transparentBorder);
    // The values follow the order of the struct's members; the last three start empty.
    LookaheadPlan plan{o.format,
                       params.type,
                       width,
                       height,
                       static_cast<float>(params.constXOffset),
                       static_cast<float>(params.constYOffset),
                       {},
                       {},
                       {}};
    // The meter's corrected picture lands here and goes unused; only its offsets matter.
    Frame measured;
    Frame held(static_cast<uint32_t>(width), static_cast<uint32_t>(height), o.format);
    Frame outFrame(static_cast<uint32_t>(width), static_cast<uint32_t>(height), o.format);
    long long uncovered = 0;
    int pass = 1;
    report.lookahead = o.lookahead;
    report.crop = cropModeName(o.crop);
    report.passes = twoPass ? 2 : 1;

    // Two passes show their progress one after the other: measuring, then writing.
    Progress measuring(announced, o.quiet || !twoPass);
    // In a run with two passes this one starts to move only once the writing pass begins.
    Progress progress(announced, o.quiet);
    // Set-up is not timed, but a measuring pass and the closing of the output files are.
    const auto start = std::chrono::steady_clock::now();
    long long done = 0;
    int status = EXIT_OK;

    // Measures one packed frame's camera path.
    const auto measure = [&](const Frame& frame) {
        // Called from inside the loop's try block, so this exception becomes the stop reason and
        // does not leave the run.
        if (!meter.stabilise(frame, measured)) {
            throw ToolError(EXIT_FAILED,
                            "the stabiliser refused frame " + std::to_string(plan.raw.size()));
        }
        times.push_back(meter.getParam(qv::quell::PROCESSING_TIME_MKS));
        float dX = 0.0f;
        float dY = 0.0f;
        float dA = 0.0f;
        // The offsets belong to the frame stabilised last, so they are read before the next one
        // goes in.
        meter.getOffsets(dX, dY, dA);
        // The new point is computed from its predecessor before push_back can move the storage, so
        // the pointer to the last element is still valid when used. The first frame has no
        // predecessor and passes null.
        plan.raw.push_back(
            pathFromLockedOffsets(dX, dY, dA, plan.raw.empty() ? nullptr : &plan.raw.back()));
    };
    // Writes one output frame and takes its measures.
    const auto deliver = [&](const cv::Mat& in, const Frame& inFrame, const cv::Mat& out,
                             const Frame& outPacked) {
        // Until it is incremented near the end, the counter is the index of the frame being
        // written; everything that relies on that index has to stay above the increment.
        writer.write(out);
        if (compareWriter.isOpened()) {
            sideBySide(in, out, sideImage);
            compareWriter.write(sideImage);
        }
        // Frame 4 goes into slot 0 and is compared with slot 1, which still holds frame 3.
        const int cur = static_cast<int>(done & 1);
        packer.luma(inFrame, lumaIn[cur]);
        packer.luma(outPacked, lumaOut[cur]);
        // The first frame has no predecessor, so n frames add n - 1 values; the averages after the
        // loop divide by that same number.
        if (done > 0) {
            psnrIn += psnr(lumaIn[cur], lumaIn[1 - cur], crop);
            psnrOut += psnr(lumaOut[cur], lumaOut[1 - cur], crop);
        }
        if (estimate) {
            estimator.add(lumaIn[cur]);
        }
        ++done;
        progress.update(done);
    };
    // Corrects and writes output frame `done` of the look-ahead run.
    const auto deliverAhead = [&](const cv::Mat& in, const Frame& inFrame) {
        // The plan must already hold a compensation and a zoom for this index.
        const size_t i = static_cast<size_t>(done);
        uncovered += warp.apply(inFrame, plan.applied[i], plan.zoom[i], result);
        // The corrected picture is packed into the library's format so that its luma is taken in
        // the same way as the input's.
        packer.pack(result, outFrame);
        deliver(in, inFrame, result, outFrame);
    };
    // The one-pass look-ahead: every frame whose window's future has arrived goes out, the
    // oldest held first.
    const auto drainReady = [&](const cv::Mat* current) {
        PathPoint smooth;
        bool currentOut = false;
        // One call may release no frame, one or several. With a window of 2, frames 0 and 1 wait,
        // and the arrival of frame 2 lets frame 0 out. After the end of the input the same loop
        // empties the queue.
        while (smoother.next(smooth)) {
            const size_t i = static_cast<size_t>(done);
            plan.applied.push_back(plan.compensation(smooth, plan.raw[i]));
            plan.zoom.push_back(1.0);
            // The queue keeps pictures in their decoded form, and the shared packed frame already
            // holds a newer one, so a held picture is packed again. An empty queue means the frame
            // just released is the current one, whose packing is still at hand.
            if (queue.size() > 0) {
                packer.pack(queue.front(), held);
                deliverAhead(queue.front(), held);
                queue.pop();
            } else if (current != nullptr) {
                deliverAhead(*current, src);
                currentOut = true;
            }
        }
        // The current picture is stored only after the loop has freed a slot, and only if it has
        // not gone out already; that is why room for one radius is enough. A refusal means that
        // queue and smoother disagree about the window, which would pair pictures with the wrong
        // corrections.
        if (current != nullptr && !currentOut && !queue.push(*current)) {
            throw ToolError(EXIT_FAILED, "look-ahead queue overflow");
        }
    };
    // Between the passes: the smoothed path, the compensations and the crop's zoom.
    const auto planSecondPass = [&]() {
        // A fixed crop keeps the look-ahead path within the room its zoom leaves.
        const PathPoint margin =
            cropMargin(kFixedCropZoom, width, height, warpsWithSubpixels(o.format, params.type));
        // A look-ahead of 0 is tested first, so it keeps the library's own filter path whatever
        // the crop. Only a real look-ahead combined with a fixed crop is held within the margin.
        const std::vector<PathPoint> smooth =
            o.lookahead == 0 ? zeroLatencyPath(plan.raw, params.xFilterCoeff, params.yFilterCoeff,
                                               params.aFilterCoeff)
            : o.crop == CropMode::Fixed ? smoothPathWithin(plan.raw, smoothing, margin)
                                        : smoothPath(plan.raw, smoothing);
        // One entry per frame: the zoom that frame's compensation calls for. The crop mode then
        // decides how these become the zooms in use.
        std::vector<double> least;
        for (size_t i = 0; i < plan.raw.size(); ++i) {
            plan.applied.push_back(plan.compensation(smooth[i], plan.raw[i]));
            least.push_back(leastZoom(plan.applied.back(), width, height));
        }
        // Fixed derives one zoom from the whole list, adaptive gives one per frame, and no crop
        // uses 1.0. Each way the list should match the compensations in length, since both are
        // read with the same index.
        if (o.crop == CropMode::Fixed) {
            plan.zoom.assign(least.size(), fixedZoom(least));
        } else if (o.crop == CropMode::Adaptive) {
            plan.zoom = adaptiveZooms(least, kZoomRadius);
        } else {
            plan.zoom.assign(least.size(), 1.0);
        }
    };

    try {
        while (true) {
            if (interrupted) {
                // No output frame exists yet during the measuring pass, so the message names the
                // measured frame instead of an output frame.
                report.stopped = twoPass && pass == 1
                                     ? "interrupted while measuring frame " +
                                           std::to_string(plan.raw.size()) +
                                           ", before the first output frame"
                                     : "interrupted at frame " + std::to_string(done);
                status = EXIT_INTERRUPTED;
                break;
            }
            // Buffers, packer and writers were made for the first frame's size and three 8-bit
            // channels, so a differing picture ends the run before it reaches them.
            if (source.cols != width || source.rows != height || source.type() != CV_8UC3) {
                report.stopped = "frame " + std::to_string(done) + " is " +
                                 std::to_string(source.cols) + "x" + std::to_string(source.rows) +
                                 ", unlike the first frame";
                status = EXIT_FAILED;
                break;
            }
            // ffprobe follows the first reading of the input (the measuring pass of two).
            ProbedFrame probed;
            const bool firstReading = !twoPass || pass == 1;
            // One record is taken for each captured frame, which keeps the two readings in step;
            // the second pass must not take more. Running out of records does not stop the run, it
            // only ends the cross-check and the later verdict on completeness.
            if (probing && firstReading && !probe.next(probed)) {
                probing = false;
                probeKeptUp = false;
            }
            if (probing && firstReading) {
                const long long index = probedFrames++;
                // Later sizes are compared with the probe's own first frame, not with the
                // capture's, so both sides of the comparison come from one source.
                if (index == 0) {
                    firstProbed = probed;
                } else if (probed.width != firstProbed.width ||
                           probed.height != firstProbed.height) {
                    report.stopped = "frame " + std::to_string(index) + " is " +
                                     std::to_string(probed.width) + "x" +
                                     std::to_string(probed.height) + ", unlike the first frame's " +
                                     std::to_string(firstProbed.width) + "x" +
                                     std::to_string(firstProbed.height);
                    status = EXIT_FAILED;
                    break;
                }
                // A frame without a time leaves the three values as they were, and a step that is
                // zero or backwards does not change the interval.
                if (std::isfinite(probed.time)) {
                    if (std::isfinite(lastTime) && probed.time > lastTime) {
                        interval = probed.time - lastTime;
                    }
                    lastTime = probed.time;
                    latestTime =
                        std::isfinite(latestTime) ? std::max(latestTime, probed.time) : probed.time;
                }
            }
            packer.pack(source, src);
            if (!ahead) {
                // The live path: the library corrects the packed frame itself, and its output is
                // unpacked only for writing.
                if (!stabiliser.stabilise(src, dst)) {
                    report.stopped = "the stabiliser refused frame " + std::to_string(done);
                    status = EXIT_FAILED;
                    break;
                }
                times.push_back(stabiliser.getParam(qv::quell::PROCESSING_TIME_MKS));
                float dX = 0.0f;
                float dY = 0.0f;
                float dA = 0.0f;
                stabiliser.getOffsets(dX, dY, dA);
                // The raw offsets are kept beside the full compensation because the plot later has
                // to recover the camera path from them.
                liveOffsets.push_back({dX, dY, dA});
                applied.push_back(appliedCompensation(dX, dY, dA, params.type, params.constAOffset,
                                                      o.format, width, height));
                packer.unpack(dst, result);
                deliver(source, src, result, dst);
            } else if (twoPass && pass == 1) {
                measure(src);
                measuring.update(static_cast<long long>(plan.raw.size()));
            } else if (twoPass) {
                if (static_cast<size_t>(done) >= plan.applied.size()) {
                    break;  // the second reading gave more frames than the first: those wait
                }
                deliverAhead(source, src);
            } else {
                // The order matters: measuring appends the path point that the smoother takes
                // next, and draining looks up path points for the frames it releases.
                measure(src);
                smoother.push(plan.raw.back());
                drainReady(&source);
            }
            // The end of the first reading is the turning point of a run with two passes: plan,
            // reopen the input, and continue with its first frame already read. If the reopened
            // input yields nothing, the loop ends and the check below reports the missing frames.
            if (!capture.read(source) || source.empty()) {
                if (twoPass && pass == 1) {
                    planSecondPass();
                    measuring.finish(static_cast<long long>(plan.raw.size()));
                    pass = 2;
                    capture.release();
                    openVideoReader(capture, o.input);
                    if (capture.read(source) && !source.empty()) {
                        continue;
                    }
                }
                break;
            }
        }
        // At the normal end of the input the frames still waiting are smoothed with the future
        // that exists and written. After an early stop they are dropped, so the output ends where
        // the message says.
        if (report.stopped.empty() && ahead && !twoPass) {
            smoother.finish();
            drainReady(nullptr);
        }
        if (report.stopped.empty() && twoPass && static_cast<size_t>(done) < plan.applied.size()) {
            report.stopped = "the second reading of the input stopped at frame " +
                             std::to_string(done) + " of the " +
                             std::to_string(plan.applied.size()) + " measured";
            status = EXIT_FAILED;
        }
    } catch (const std::exception& e) {
        // What was delivered before the exception remains counted, and the steps below still close
        // and verify it.
        report.stopped = "stopped at frame " + std::to_string(done) + ": " + e.what();
        status = EXIT_FAILED;
    }
    // Without a count in the header, the frame count OpenCV announces is duration times rate,
    // an estimate (a variable frame rate makes it far too high): a stream that ended is judged
    // by the decoder instead. It was cut short when ffprobe decoded frames the capture did not
    // give, when it holds clearly fewer frames than a count in its header, or when its last
    // frame ends clearly before the duration the container announced.
    std::string inputComplete;
    // Judged only when the input ended by itself and the probe followed it to the end; an
    // interrupted run would otherwise look like a cut-short input.
    if (report.stopped.empty() && probeKeptUp) {
        long long framesLeft = 0;
        const bool probed = probe.finish(framesLeft);
        // The strongest evidence is tried first: frames actually decoded beyond the last one read,
        // then a count in the header, then the announced duration.
        if (framesLeft > 0) {
            inputComplete = "the input could not be read past frame " +
                            std::to_string(probedFrames) + " of the " +
                            std::to_string(probedFrames + framesLeft) + " its decoder finds";
        } else if (const long long header = probe.announcedFrames();
                   probed && header > 0 && probedFrames < header - std::max(2LL, header / 50)) {
            // A count in the header (AVI, MP4) is a real count; only a clear shortfall counts.
            inputComplete = "the input stopped at frame " + std::to_string(probedFrames) +
                            " of the " + std::to_string(header) + " its header announced";
        } else if (probed &&
                   !endsWhereAnnounced(probe.startTime(), probe.duration(),
                                       latestTime + (std::isfinite(interval) ? interval : 0.0),
                                       interval)) {
            // The position is counted from the stream's start time, taken as 0 when that is
            // unknown.
            inputComplete =
                "the input stopped at frame " + std::to_string(probedFrames) + ", " +
                formatNumber(
                    latestTime - (std::isfinite(probe.startTime()) ? probe.startTime() : 0.0), 4) +
                " s into the " + formatNumber(probe.duration(), 4) + " s its header announced";
        }
    }
    probe.stop();
    // Releasing the writers finishes the files, so that what was written stays playable.
    writer.release();
    compareWriter.release();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.finish(done);
    // The writer does not report failed writes: what reached the disk is read back. A video
    // that holds no playable frame at all is removed rather than left behind.
    const bool stoppedEarly = !report.stopped.empty();
    bool unreadable = false;
    std::vector<std::string> removed;
    for (const OutputFile& f :
         {OutputFile{o.output, "output"}, OutputFile{o.compare, "--compare"}}) {
        if (f.path.empty()) {
            continue;
        }
        // Stays 0 unless the check fills it in, and is read even after the check has thrown.
        long long readable = 0;
        try {
            verifyWrittenVideo(f.path, done, &readable);
        } catch (const ToolError& e) {
            // Only the first bad file is warned about and becomes the reason; an earlier stop
            // reason is kept because it explains the damage better.
            if (!unreadable) {
                warn(e.what());
                if (!stoppedEarly) {
                    report.stopped = e.what();
                    status = EXIT_FAILED;
                }
            }
            unreadable = true;
        }
        // Three conditions guard the deletion: no readable frame, a run already marked as failed,
        // and a removal that succeeded. A file with even one playable frame is left in place.
        if (readable == 0 && status != EXIT_OK && removeLeftoverVideo(f.path)) {
            removed.push_back(f.path);
        }
    }
    // The main output is examined first, so if it was removed it is the first entry.
    const bool outputRemoved = !removed.empty() && removed.front() == o.output;
    const std::string outputHolds =
        outputRemoved ? "'" + o.output + "' held no frame and was removed"
                      : "'" + o.output + "' holds the " + std::to_string(done) + " frames";

    // An early stop takes precedence over a cut-short input, and the latter counts only when the
    // outputs read back well, since a bad output has already been reported.
    if (stoppedEarly) {
        warn(report.stopped + "; " + outputHolds + (outputRemoved ? "" : " before it"));
    } else if (!unreadable && !inputComplete.empty()) {
        report.stopped = inputComplete;
        status = EXIT_FAILED;
        warn(report.stopped + "; " + outputHolds + (outputRemoved ? "" : " read"));
    } else if (unreadable && outputRemoved) {
        warn(outputHolds);
    }
    // The main output's removal is part of the messages above, so only the comparison video is
    // left to mention.
    for (const std::string& path : removed) {
        if (path != o.output) {
            warn("'" + path + "' held no frame and was removed");
        }
    }

    report.frames = done;
    stabiliser.getParams(report.params);
    report.stabiliseMks = timeStats(times);
    // Only written frames count, though the time covers both passes: 300 frames in 10 seconds give
    // 30 frames/s even when the input was decoded twice.
    report.runFps = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
    // A single frame has no pair to compare and reports 0 instead of dividing by zero.
    report.inputPsnr = done > 1 ? psnrIn / static_cast<double>(done - 1) : 0.0;
    report.outputPsnr = done > 1 ? psnrOut / static_cast<double>(done - 1) : 0.0;

    // The compensations of the output and, for a look-ahead run, those the library's
    // zero-latency path would have given the same measurements.
    const bool lookaheadPath = ahead && o.lookahead != 0;
    std::vector<Similarity> zeroLatency;
    if (lookaheadPath) {
        const std::vector<PathPoint> zl = zeroLatencyPath(plan.raw, params.xFilterCoeff,
                                                          params.yFilterCoeff, params.aFilterCoeff);
        for (size_t i = 0; i < zl.size(); ++i) {
            zeroLatency.push_back(plan.compensation(zl[i], plan.raw[i]));
        }
    }
    // From here on live and look-ahead runs are treated alike through this reference to the
    // corrections in use.
    const std::vector<Similarity>& output = ahead ? plan.applied : applied;
    // A live run's plot also shows the whole-clip look-ahead path of the same measurements:
    // the library's path is recovered from its compensations. A constant rotation turns about
    // another point, so that plot keeps to the live path.
    std::vector<Similarity> wholeClip;
    if (!ahead && !o.plot.empty() && params.constAOffset == 0.0f) {
        std::vector<PathPoint> offsets;
        for (const LiveOffsets& l : liveOffsets) {
            // The constant shift is taken out so that only the filter's own part goes into
            // recovering the path; the compensation below adds it again.
            offsets.push_back({l.x - params.constXOffset, l.y - params.constYOffset, l.a});
        }
        const std::vector<PathPoint> path = pathFromLiveOffsets(
            offsets, params.xFilterCoeff, params.yFilterCoeff, params.aFilterCoeff);
        // Copying the settings keeps the widths equal, so the two plotted paths differ only in how
        // much of the future they use.
        PathSmoothing whole = smoothing;
        whole.lookahead = kLookaheadAll;
        const std::vector<PathPoint> smooth = smoothPath(path, whole);
        for (size_t i = 0; i < path.size(); ++i) {
            wholeClip.push_back(plan.compensation(smooth[i], path[i]));
        }
    }
    if (ahead) {
        report.framesHeld = static_cast<long long>(queue.mostHeld());
        report.uncoveredPixels = uncovered;
        // A writing pass that stopped early has zooms planned for frames it never wrote: with 300
        // planned and 120 written, only the first 120 count. With none written the report keeps
        // its defaults of 1.0.
        const size_t n = std::min(plan.zoom.size(), static_cast<size_t>(done));
        if (n > 0) {
            report.zoomMin = *std::min_element(plan.zoom.begin(), plan.zoom.begin() + n);
            report.zoomMax = *std::max_element(plan.zoom.begin(), plan.zoom.begin() + n);
            double sum = 0.0;
            for (size_t i = 0; i < n; ++i) {
                sum += plan.zoom[i];
            }
            report.zoomMean = sum / static_cast<double>(n);
        }
    }
    // Lays each compensation over the raw camera pose of the same frame, which gives the path the
    // corrected video follows. It stops at the shorter list, so a path that was not computed comes
    // out empty.
    const auto followed = [&](const std::vector<Similarity>& compensations,
                              const std::vector<Pose>& rawPoses) {
        std::vector<Pose> poses;
        for (size_t i = 0; i < rawPoses.size() && i < compensations.size(); ++i) {
            poses.push_back(
                toPose(compose(compensations[i], toSimilarity(rawPoses[i], width, height)), width,
                       height));
        }
        return poses;
    };

    PlotData plot;
    plot.title = "Camera path: " + o.input;
    // The word "output" marks whichever of the two paths was actually written to the video.
    plot.stabilisedLabel = lookaheadPath ? "zero-latency path" : "zero-latency path (output)";
    plot.lookaheadLabel =
        lookaheadPath ? "look-ahead path (output)" : "look-ahead path (--lookahead all)";
    if (!truth.empty()) {
        // Rows beyond the last written frame are ignored without a message; too few rows shorten
        // the measurement and are announced.
        const size_t n = std::min(truth.size(), static_cast<size_t>(done));
        if (truth.size() < static_cast<size_t>(done)) {
            warn("--truth covers " + std::to_string(truth.size()) + " of " + std::to_string(done) +
                 " frames; the jitter is measured on those");
        }
        plot.raw.assign(truth.begin(), truth.begin() + static_cast<long>(n));
        const std::vector<Pose> out = followed(output, plot.raw);
        report.hasTruth = true;
        report.truthFrames = static_cast<long long>(n);
        report.inputJitter = pathJitter(plot.raw);
        report.outputJitter = pathJitter(out);
        report.panPassThrough = panPassThrough(plot.raw, out);
        plot.rawLabel = "input (true camera path)";
        // The output's path fills one series and the comparison the other; which is which depends
        // on the kind of run, in step with the labels above.
        plot.stabilised = lookaheadPath ? followed(zeroLatency, plot.raw) : out;
        plot.lookahead = lookaheadPath ? out : followed(wholeClip, plot.raw);
    } else if (estimate) {
        plot.raw = estimator.path();
        // The same choice of series as with a true path, but laid over the path estimated from the
        // pictures; no jitter figures are reported for it.
        plot.stabilised = followed(lookaheadPath ? zeroLatency : output, plot.raw);
        plot.lookahead = followed(lookaheadPath ? output : wholeClip, plot.raw);
        plot.rawLabel = "input (estimated camera path)";
    }

    // Plot and report are also written after an early stop, when the stop reason matters most. An
    // exception here leaves the run, but the videos are already closed.
    if (!o.plot.empty()) {
        writePathPlot(o.plot, plot);
    }
    if (!o.report.empty()) {
        writeJsonReport(o.report, report);
    }
    // Quiet silences the summary on standard output; warnings still reach standard error.
    if (!o.quiet) {
        printSummary(stdout, report);
        std::printf("output           %s (%s%s)\n", o.output.c_str(), report.outputCodec.c_str(),
                    writer.note().empty() ? "" : (", " + writer.note()).c_str());
        if (!o.compare.empty()) {
            std::printf(
                "comparison       %s%s\n", o.compare.c_str(),
                compareWriter.note().empty() ? "" : (" (" + compareWriter.note() + ")").c_str());
        }
        if (!o.report.empty()) {
            std::printf("report           %s\n", o.report.c_str());
        }
        if (!o.plot.empty()) {
            std::printf("plot             %s\n", o.plot.c_str());
        }
    }
    // Nonzero for an interrupted or failed run even when plot and reports were written, so a
    // calling script can tell.
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const ToolError& e) {
        warn(e.what());
        return e.status;
    } catch (const std::exception& e) {
        warn(e.what());
        return EXIT_FAILED;
    }
}
