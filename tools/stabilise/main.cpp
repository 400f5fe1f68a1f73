// jitterquell-stabilise: stabilises a video file with the library and reports how it went.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "FilePaths.h"
#include "GroundTruth.h"
#include "JitterquellOpenCv.h"
#include "MotionEstimate.h"
#include "Options.h"
#include "PathPlot.h"
#include "PixelPacking.h"
#include "Progress.h"
#include "Quality.h"
#include "Report.h"
#include "VideoFiles.h"

using namespace qv::tools;
using qv::quell::Frame;
using qv::quell::JitterquellOpenCv;

namespace {

volatile std::sig_atomic_t interrupted = 0;
extern "C" void onInterrupt(int) {
    interrupted = 1;
}

void warn(const std::string& message) {
    std::fprintf(stderr, "jitterquell-stabilise: %s\n", message.c_str());
}

// Every file the run will write, with the name its option gives it in messages.
struct OutputFile {
    std::string path;
    std::string what;
};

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
        for (size_t k = 0; k < i; ++k) {
            if (samePath(outputs[i].path, outputs[k].path)) {
                throw ToolError(EXIT_USAGE, outputs[i].what + " and " + outputs[k].what +
                                                " are the same file '" + outputs[i].path + "'");
            }
        }
    }
    for (const OutputFile& f : outputs) {
        checkOutputFile(f.path, f.what);
    }
}

// Places the source and the result side by side, each with its label.
void sideBySide(const cv::Mat& left, const cv::Mat& right, cv::Mat& out) {
    out.create(left.rows, left.cols * 2, CV_8UC3);
    left.copyTo(out(cv::Rect(0, 0, left.cols, left.rows)));
    right.copyTo(out(cv::Rect(left.cols, 0, right.cols, right.rows)));
    const double scale = std::max(0.4, left.rows / 600.0);
    const int thick = std::max(1, static_cast<int>(scale * 2));
    const cv::Point at(static_cast<int>(10 * scale), static_cast<int>(28 * scale));
    for (int k = 0; k < 2; ++k) {
        const char* label = k == 0 ? "source" : "stabilised";
        const cv::Point p(at.x + k * left.cols, at.y);
        cv::putText(out, label, p, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar::all(0), thick + 2,
                    cv::LINE_AA);
        cv::putText(out, label, p, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar::all(255), thick,
                    cv::LINE_AA);
    }
}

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
    if (!capture.read(source) || source.empty()) {
        throw ToolError(EXIT_FAILED, "input '" + o.input + "' holds no frames");
    }
    const int width = source.cols;
    const int height = source.rows;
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

    cv::VideoWriter writer;
    cv::VideoWriter compareWriter;
    openVideoWriter(writer, o.output, report.inputFps, cv::Size(width, height),
                    &report.outputCodec);
    if (!o.compare.empty()) {
        try {
            openVideoWriter(compareWriter, o.compare, report.inputFps, cv::Size(2 * width, height));
        } catch (const ToolError&) {
            writer.release();
            throw;
        }
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    // Everything the loop touches is made once; the pictures keep their buffers.
    Frame src(static_cast<uint32_t>(width), static_cast<uint32_t>(height), o.format);
    Frame dst;
    FramePacker packer;
    cv::Mat result;
    cv::Mat sideImage;
    cv::Mat lumaIn[2];
    cv::Mat lumaOut[2];
    const cv::Rect crop = centreCrop(width, height);
    std::vector<double> times;
    std::vector<Similarity> applied;
    times.reserve(announced > 0 ? static_cast<size_t>(announced) : 1024);
    applied.reserve(times.capacity());
    double psnrIn = 0.0;
    double psnrOut = 0.0;
    PathEstimator estimator;
    const bool estimate = !o.plot.empty() && o.truth.empty();
    qv::quell::JitterquellParams params;
    stabiliser.getParams(params);

    Progress progress(announced, o.quiet);
    const auto start = std::chrono::steady_clock::now();
    long long done = 0;
    int status = EXIT_OK;
    try {
        while (true) {
            if (interrupted) {
                report.stopped = "interrupted at frame " + std::to_string(done);
                status = EXIT_INTERRUPTED;
                break;
            }
            if (source.cols != width || source.rows != height || source.type() != CV_8UC3) {
                report.stopped = "frame " + std::to_string(done) + " is " +
                                 std::to_string(source.cols) + "x" + std::to_string(source.rows) +
                                 ", unlike the first frame";
                status = EXIT_FAILED;
                break;
            }
            packer.pack(source, src);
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
            applied.push_back(appliedCompensation(dX, dY, dA, params.type, params.constAOffset,
                                                  o.format, width, height));
            packer.unpack(dst, result);
            writer.write(result);
            if (compareWriter.isOpened()) {
                sideBySide(source, result, sideImage);
                compareWriter.write(sideImage);
            }

            const int cur = static_cast<int>(done & 1);
            packer.luma(src, lumaIn[cur]);
            packer.luma(dst, lumaOut[cur]);
            if (done > 0) {
                psnrIn += psnr(lumaIn[cur], lumaIn[1 - cur], crop);
                psnrOut += psnr(lumaOut[cur], lumaOut[1 - cur], crop);
            }
            if (estimate) {
                estimator.add(lumaIn[cur]);
            }
            ++done;
            progress.update(done);
            if (!capture.read(source) || source.empty()) {
                break;
            }
        }
    } catch (const std::exception& e) {
        report.stopped = "stopped at frame " + std::to_string(done) + ": " + e.what();
        status = EXIT_FAILED;
    }
    // Releasing the writers finishes the files, so that what was written stays playable.
    writer.release();
    compareWriter.release();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    progress.finish(done);
    // The writer does not report failed writes: what reached the disk is read back.
    const bool stoppedEarly = !report.stopped.empty();
    bool unreadable = false;
    for (const OutputFile& f :
         {OutputFile{o.output, "output"}, OutputFile{o.compare, "--compare"}}) {
        if (!f.path.empty() && !unreadable) {
            try {
                verifyWrittenVideo(f.path, done);
            } catch (const ToolError& e) {
                unreadable = true;
                warn(e.what());
                if (!stoppedEarly) {
                    report.stopped = e.what();
                    status = EXIT_FAILED;
                }
            }
        }
    }

    if (stoppedEarly) {
        warn(report.stopped + "; '" + o.output + "' holds the " + std::to_string(done) +
             " frames before it");
    } else if (!unreadable && announced > 0 && done < announced - std::max(2LL, announced / 50)) {
        // Frame counts of some containers are estimates, so only a clear shortfall counts: the
        // file was cut short or damaged, and the run says where it stopped.
        report.stopped = "the input stopped at frame " + std::to_string(done) + " of the " +
                         std::to_string(announced) + " its header announced";
        status = EXIT_FAILED;
        warn(report.stopped + "; '" + o.output + "' holds the " + std::to_string(done) +
             " frames read");
    }

    report.frames = done;
    stabiliser.getParams(report.params);
    report.stabiliseMks = timeStats(times);
    report.runFps = seconds > 0.0 ? static_cast<double>(done) / seconds : 0.0;
    report.inputPsnr = done > 1 ? psnrIn / static_cast<double>(done - 1) : 0.0;
    report.outputPsnr = done > 1 ? psnrOut / static_cast<double>(done - 1) : 0.0;

    PlotData plot;
    plot.title = "Camera path: " + o.input;
    if (!truth.empty()) {
        const size_t n = std::min(truth.size(), static_cast<size_t>(done));
        if (truth.size() < static_cast<size_t>(done)) {
            warn("--truth covers " + std::to_string(truth.size()) + " of " + std::to_string(done) +
                 " frames; the jitter is measured on those");
        }
        plot.raw.assign(truth.begin(), truth.begin() + static_cast<long>(n));
        for (size_t i = 0; i < n; ++i) {
            plot.stabilised.push_back(
                toPose(compose(applied[i], toSimilarity(truth[i], width, height)), width, height));
        }
        report.hasTruth = true;
        report.truthFrames = static_cast<long long>(n);
        report.inputJitter = pathJitter(plot.raw);
        report.outputJitter = pathJitter(plot.stabilised);
        report.panPassThrough = panPassThrough(plot.raw, plot.stabilised);
        plot.rawLabel = "input (true camera path)";
    } else if (estimate) {
        plot.raw = estimator.path();
        for (size_t i = 0; i < plot.raw.size() && i < applied.size(); ++i) {
            plot.stabilised.push_back(toPose(
                compose(applied[i], toSimilarity(plot.raw[i], width, height)), width, height));
        }
        plot.rawLabel = "input (estimated camera path)";
    }

    if (!o.plot.empty()) {
        writePathPlot(o.plot, plot);
    }
    if (!o.report.empty()) {
        writeJsonReport(o.report, report);
    }
    if (!o.quiet) {
        printSummary(stdout, report);
        std::printf("output           %s (%s)\n", o.output.c_str(), report.outputCodec.c_str());
        if (!o.compare.empty()) {
            std::printf("comparison       %s\n", o.compare.c_str());
        }
        if (!o.report.empty()) {
            std::printf("report           %s\n", o.report.c_str());
        }
        if (!o.plot.empty()) {
            std::printf("plot             %s\n", o.plot.c_str());
        }
    }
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
