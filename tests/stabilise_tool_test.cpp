// jitterquell-stabilise as a user runs it: shaky sample clips in, steadier videos, reports,
// plots and comparisons out, and clear refusals of bad command lines. Also the tool's pixel
// packing and path maths, which the measurements rest on.
#include <gtest/gtest.h>

#if defined(JQ_STABILISE_TOOL)

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "FilePaths.h"
#include "GroundTruth.h"
#include "JitterquellParamTable.h"
#include "PixelPacking.h"
#include "ProgramRun.h"

namespace fs = std::filesystem;
using namespace qv::tools;
using qv::quell::Fourcc;
using qv::quell::Frame;
using qv::testing::ProgramResult;
using qv::testing::runProgram;
using qv::testing::ScratchDir;
using qv::testing::slurp;
using qv::testing::VideoInfo;

namespace {

// The report parsed; a report that is not valid JSON fails the test and reads as null.
nlohmann::json parseReport(const std::string& text) {
    // The failure is recorded without stopping the test, since the function has to return a value.
    // The null it returns then makes a key lookup in jsonNumber fail with a message of its own.
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "the report is not valid JSON (" << e.what() << "): " << text;
        return nullptr;
    }
}

// The number at the path `keys` of the report.
double jsonNumber(const std::string& json, std::initializer_list<const char*> keys) {
    // The parsed report lives in this function, and the pointer below walks through it without
    // copying. Just the final number leaves the function.
    const nlohmann::json report = parseReport(json);
    const nlohmann::json* at = &report;
    for (const char* key : keys) {
        // The key is checked first because operator[] on a const JSON value must not be used with
        // a key that is absent.
        if (!at->is_object() || !at->contains(key)) {
            ADD_FAILURE() << "no key " << key << " in " << json;
            // NAN makes the caller's comparison fail as well, since a comparison such as less,
            // greater or equal with NaN is false.
            return NAN;
        }
        at = &(*at)[key];
    }
    if (!at->is_number()) {
        ADD_FAILURE() << "not a number: " << *at;
        return NAN;
    }
    return at->get<double>();
}

class StabiliseTool : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no tool is started with paths
    // that begin at the root folder.
    void SetUp() override { ASSERT_FALSE(dir.empty()) << "no temporary folder"; }

    // Runs a program with the scratch folder as its working place for the captured output; args is
    // one command-line string, so paths and options are joined with spaces.
    ProgramResult shell(const std::string& program, const std::string& args) {
        return runProgram(program, args, dir);
    }
    ProgramResult run(const std::string& args) { return shell(JQ_STABILISE_TOOL, args); }

    // A sample clip in the temporary folder, with its truth beside it (name.csv).
    std::string clip(const std::string& name, const std::string& options) {
        const std::string path = dir + "/" + name;
        const ProgramResult r = shell(JQ_SAMPLE_TOOL, path + " --quiet " + options);
        // Not fatal, because the function returns the path; a failed sample tool shows here with
        // its error text before the later checks fail.
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }
    std::string truthOf(const std::string& video) { return replaceExtension(video, ".csv"); }

    ScratchDir scratch{"jq-stabilise"};
    // Has to be declared after scratch: members are initialised in the order of declaration, and
    // this one reads scratch.
    const std::string dir = scratch.path();
};

// checkAngle is set just for the clip that really turns. In the others the input has no rotation
// shake, so a demand that its angle jitter exceed 0.005 could not be met.
struct TypeCase {
    const char* name;
    int type;
    const char* clipOptions;
    bool checkAngle;
};

// WithParamInterface adds the parameter without a second Test base, which TestWithParam would
// bring in next to the one StabiliseTool already has.
class StabiliseType : public StabiliseTool, public ::testing::WithParamInterface<TypeCase> {};

// Measures the result against the known camera path, not against the tool's own estimate. The
// truth file goes to the tool, which writes the jitter before and after into the report, and the
// test compares the two.
TEST_P(StabiliseType, LeavesWellBelowTheInputJitter) {
    const TypeCase& c = GetParam();
    const std::string in =
        clip("in.mkv", std::string("--width 320 --height 240 --frames 40 ") + c.clipOptions);
    const std::string out = dir + "/out.mkv";
    const std::string report = dir + "/report.json";
    const ProgramResult r = run(in + " " + out + " --type " + std::to_string(c.type) + " --truth " +
                                truthOf(in) + " --report " + report);
    ASSERT_EQ(r.status, 0) << r.err;

    // The video is opened and counted separately, so the frame count in the report is not the sole
    // evidence that the frames were written.
    const VideoInfo info = qv::testing::inspectVideo(out);
    EXPECT_EQ(info.frames, 40);
    EXPECT_EQ(info.size, cv::Size(320, 240));

    const std::string json = slurp(report);
    EXPECT_EQ(jsonNumber(json, {"parameters", "type"}), c.type);
    EXPECT_EQ(jsonNumber(json, {"frames"}), 40);
    const double in_xy = jsonNumber(json, {"residual_jitter", "input", "xy_px"});
    const double out_xy = jsonNumber(json, {"residual_jitter", "output", "xy_px"});
    // The input must shake by more than 3 px first; otherwise halving the jitter would say little.
    // For an input of 4 px the output has to stay under 2 px.
    EXPECT_GT(in_xy, 3.0);
    EXPECT_LT(out_xy, 0.5 * in_xy) << json;
    if (c.checkAngle) {
        const double in_a = jsonNumber(json, {"residual_jitter", "input", "angle_rad"});
        const double out_a = jsonNumber(json, {"residual_jitter", "output", "angle_rad"});
        EXPECT_GT(in_a, 0.005);
        EXPECT_LT(out_a, 0.5 * in_a) << json;
    }
    // A steadier picture: consecutive frames agree better.
    EXPECT_GT(jsonNumber(json, {"fidelity_psnr_db", "output"}),
              jsonNumber(json, {"fidelity_psnr_db", "input"}) + 2.0);
}

// Type 2 runs twice: once on a clip that just shifts, to show that looking for rotation does no
// harm there, and once on a clip that also turns.
INSTANTIATE_TEST_SUITE_P(
    Types, StabiliseType,
    ::testing::Values(TypeCase{"fft_shift", 0, "--rotation 0 --seed 3", false},
                      TypeCase{"shift", 1, "--rotation 0 --seed 3", false},
                      TypeCase{"shift_and_rotation", 2, "--rotation 0 --seed 3", false},
                      TypeCase{"rotation_shake", 2, "--rotation 0.8 --seed 6", true}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

class StabiliseFormat : public StabiliseTool, public ::testing::WithParamInterface<const char*> {};

// The output is an AVI here and a Matroska file in most other tests. The packed format is internal
// to the run, so the video must keep its size and frame count whichever format is chosen.
TEST_P(StabiliseFormat, EveryFormatGivesAReadableSteadierVideo) {
    const std::string in = clip("in.mkv", "--width 240 --height 160 --frames 24 --rotation 0");
    const std::string out = dir + "/out.avi";
    const std::string report = dir + "/report.json";
    const ProgramResult r = run(in + " " + out + " --format " + GetParam() + " --truth " +
                                truthOf(in) + " --report " + report);
    ASSERT_EQ(r.status, 0) << r.err;
    const VideoInfo info = qv::testing::inspectVideo(out);
    EXPECT_EQ(info.frames, 24);
    EXPECT_EQ(info.size, cv::Size(240, 160));
    const std::string json = slurp(report);
    // The report has to name the format that was asked for, so that a run that fell back to
    // another one does not pass.
    EXPECT_EQ(parseReport(json).value("format", ""), GetParam()) << json;
    // The bound of 0.6 is looser than the 0.5 used for the types. NV12, for one, moves by whole
    // even pixels, as the Applied cases show, which leaves part of the shake in place.
    EXPECT_LT(jsonNumber(json, {"residual_jitter", "output", "xy_px"}),
              0.6 * jsonNumber(json, {"residual_jitter", "input", "xy_px"}))
        << json;
}

INSTANTIATE_TEST_SUITE_P(Formats, StabiliseFormat,
                         ::testing::Values("YUV24", "NV12", "NV21", "YU12", "YV12", "YUYV", "UYVY",
                                           "GRAY", "RGB24", "BGR24"));

// Without stabilisation the output must measure exactly like the input. A difference in jitter
// would mean that the path was changed, and one in PSNR that packing, writing or reading altered
// the luma.
TEST_F(StabiliseTool, PassThroughKeepsThePathAndTheLumaExactly) {
    const std::string in = clip("in.mkv", "--width 160 --height 120 --frames 12");
    const std::string report = dir + "/report.json";
    const ProgramResult r = run(in + " " + dir + "/out.mkv --pass-through --truth " + truthOf(in) +
                                " --report " + report + " --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = slurp(report);
    EXPECT_DOUBLE_EQ(jsonNumber(json, {"residual_jitter", "output", "xy_px"}),
                     jsonNumber(json, {"residual_jitter", "input", "xy_px"}));
    EXPECT_DOUBLE_EQ(jsonNumber(json, {"fidelity_psnr_db", "output"}),
                     jsonNumber(json, {"fidelity_psnr_db", "input"}));
}

TEST_F(StabiliseTool, SummaryReportAndDefaultsKeepASlowPan) {
    const std::string in =
        clip("in.mkv", "--width 320 --height 240 --frames 120 --pan 1 --seed 11");
    const std::string report = dir + "/r.json";
    // The whole file is kept in memory, so the check after the run sees a change of content and
    // not just of size.
    const std::string before = slurp(in);
    const ProgramResult r =
        run(in + " " + dir + "/out.mp4 --truth " + truthOf(in) + " --report " + report);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(in), before) << "the input is never modified";
    // The padding inside the strings is part of the check: the values of the summary have to start
    // in the same column.
    for (const char* line : {"frames           120 (320x240, YUV24, type 2",
                             "stabilise time   mean ", "whole run        ", "fidelity         ",
                             "residual jitter  ", "pan kept         ", "report           "}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    }
    const std::string json = slurp(report);
    const double mean = jsonNumber(json, {"stabilise_time_us", "mean"});
    const double median = jsonNumber(json, {"stabilise_time_us", "median"});
    const double p95 = jsonNumber(json, {"stabilise_time_us", "p95"});
    const double max = jsonNumber(json, {"stabilise_time_us", "max"});
    // The mean is compared with the maximum but not with the median, because a few slow frames can
    // push it to either side of the median or p95.
    EXPECT_GT(mean, 0.0);
    EXPECT_LE(median, p95);
    EXPECT_LE(p95, max);
    EXPECT_LE(mean, max);
    EXPECT_GT(jsonNumber(json, {"run_fps"}), 0.0);
    // 1 means that the whole pan comes through. The band from 0.85 to 1.15 catches both a pan that
    // is smoothed away and one that is exaggerated.
    EXPECT_GE(jsonNumber(json, {"pan_pass_through"}), 0.85) << json;
    EXPECT_LE(jsonNumber(json, {"pan_pass_through"}), 1.15) << json;
    EXPECT_EQ(qv::testing::inspectVideo(dir + "/out.mp4").frames, 120);
}

TEST_F(StabiliseTool, ComparisonIsSourceAndResultSideBySide) {
    const std::string in = clip("in.mkv", "--width 160 --height 120 --frames 10");
    const ProgramResult r = run(in + " " + dir + "/out.mkv --compare " + dir + "/side.mkv --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const VideoInfo info = qv::testing::inspectVideo(dir + "/side.mkv");
    EXPECT_EQ(info.frames, 10);
    // Two pictures of 160x120 next to each other give 320x120.
    EXPECT_EQ(info.size, cv::Size(320, 120));
    // The right half is the stabilised video (but for the label drawn on it).
    cv::VideoCapture side(dir + "/side.mkv");
    cv::VideoCapture out(dir + "/out.mkv");
    cv::Mat s;
    cv::Mat o;
    // Both videos are read in step, so after the loop s and o hold the fifth frame of each.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(side.read(s));
        ASSERT_TRUE(out.read(o));
    }
    // Leaves out the top 40 rows, where the label is drawn, and keeps rows 40 to 119. In the
    // comparison the same area starts at x 160.
    const cv::Rect below(0, 40, 160, 80);
    // A largest difference of 0 allows no coding loss, so both files have to give back the very
    // same pixels.
    EXPECT_EQ(cv::norm(s(cv::Rect(160, 40, 160, 80)), o(below), cv::NORM_INF), 0.0);
}

class StabilisePlot : public StabiliseTool, public ::testing::WithParamInterface<bool> {};

// Runs with and without a truth file, since the raw path comes from the truth in one case and from
// the estimate in the other; the plot must look complete both ways.
TEST_P(StabilisePlot, IsAPngOfTheDocumentedSize) {
    const std::string in = clip("in.mkv", "--width 160 --height 120 --frames 16");
    const std::string truth = GetParam() ? " --truth " + truthOf(in) : "";
    const ProgramResult r =
        run(in + " " + dir + "/out.mkv --plot " + dir + "/path.png --quiet" + truth);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = slurp(dir + "/path.png");
    // Fatal, so the signature check below has its 8 bytes.
    ASSERT_GT(bytes.size(), 8u);
    // These 8 bytes are the PNG signature, so another image type under the name path.png is caught
    // although imread would open it.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    const cv::Mat img = cv::imread(dir + "/path.png");
    EXPECT_EQ(img.size(), cv::Size(1200, 900));
    // Both curves are drawn: the raw path's orange and the stabilised path's blue.
    cv::Mat orange;
    cv::Mat blue;
    // OpenCV keeps the channels as blue, green, red, so the first range with its high last value
    // is the orange.
    cv::inRange(img, cv::Scalar(20, 70, 200), cv::Scalar(60, 110, 255), orange);
    cv::inRange(img, cv::Scalar(180, 90, 0), cv::Scalar(220, 130, 40), blue);
    // More than 500 pixels is enough for a line across a plot 1200 pixels wide, but more than a
    // few stray pixels of that colour.
    EXPECT_GT(cv::countNonZero(orange), 500);
    EXPECT_GT(cv::countNonZero(blue), 500);
}

INSTANTIATE_TEST_SUITE_P(Truth, StabilisePlot, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "with_truth" : "estimated_path");
                         });

// The output is captured and not shown on a terminal, so the progress must come as whole lines. A
// carriage return in a log file would run the lines together.
TEST_F(StabiliseTool, ProgressIsPlainLinesOffATerminalAndNothingWhenQuiet) {
    const std::string in = clip("in.mkv", "--width 160 --height 120 --frames 8");
    const ProgramResult plain = run(in + " " + dir + "/a.mkv");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find("frame 8/8  100.0 %"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);

    const ProgramResult quiet = run(in + " " + dir + "/b.mkv --quiet");
    ASSERT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

TEST_F(StabiliseTool, ProgressIsRedrawnInPlaceOnATerminal) {
    // The shell's own lookup tells whether the program exists; without it the test is skipped and
    // not failed.
    if (std::system("command -v script >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no 'script' to provide a terminal";
    }
    const std::string in = clip("in.mkv", "--width 160 --height 120 --frames 8");
    // script runs the command on a pseudo-terminal: -q drops its own messages, -e passes on the
    // exit status of the tool and -c gives the command. /dev/null takes the typescript it would
    // otherwise write.
    const ProgramResult r = shell("script", "-qec '" + std::string(JQ_STABILISE_TOOL) + " " + in +
                                                " " + dir + "/a.mkv' /dev/null");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // On the pseudo-terminal both output streams of the tool arrive together on the output of
    // script, so the progress is looked for in r.out and not in r.err.
    EXPECT_NE(r.out.find("\rframe 8/8  100.0 %"), std::string::npos) << r.out;
    // ESC [ K erases to the end of the line, so a shorter text leaves nothing of a longer one
    // behind.
    EXPECT_NE(r.out.find("\x1b[K"), std::string::npos);
}

TEST_F(StabiliseTool, CutShortInputKeepsThePlayableStartAndSaysWhereItStopped) {
    const std::string full = clip("full.avi", "--width 160 --height 120 --frames 30");
    const std::string bytes = slurp(full);
    const std::string cut = dir + "/cut.avi";
    // Keeps the first 60 % of the bytes: the header at the front, which still announces 30 frames,
    // and part of the pictures. The temporary stream is closed at the end of the statement, so the
    // file is complete before the tool opens it.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
    const ProgramResult r = run(cut + " " + dir + "/out.mkv --report " + dir + "/r.json");
    // The run counts as failed although its output is kept, so that a script does not take the
    // short video for a whole one.
    EXPECT_EQ(r.status, 1);
    const VideoInfo info = qv::testing::inspectVideo(dir + "/out.mkv");
    EXPECT_GT(info.frames, 5);
    EXPECT_LT(info.frames, 30);
    // The number in the message has to match the frames that can really be read back. With 17 of
    // them, for example, it must say "stopped at frame 17 of the 30".
    EXPECT_NE(r.err.find("stopped at frame " + std::to_string(info.frames) + " of the 30"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(jsonNumber(slurp(dir + "/r.json"), {"frames"}), info.frames);
}

TEST_F(StabiliseTool, InterruptKeepsThePlayableStartAndSaysWhereItStopped) {
    // The clip is long so that the tool is still at work when the signal arrives.
    const std::string in = clip("long.mkv", "--width 160 --height 120 --frames 600");
    const std::string out = dir + "/out.mkv";
    const std::string err = dir + "/err.txt";
    // The process is started by hand because the test needs its id to send the signal while it
    // runs.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // In the child, the messages go to a file that the test reads later, and the normal output
        // is dropped.
        if (freopen(err.c_str(), "w", stderr) == nullptr ||
            freopen("/dev/null", "w", stdout) == nullptr) {
            // _exit leaves without running the exit handlers or flushing the stream buffers copied
            // from the test program. 99 and 98 differ from the expected 130, so a failed start
            // shows up as such.
            _exit(99);
        }
        // The path is passed twice, as the file to run and as its argument 0. The list must end in
        // a null of pointer type, hence the cast. execl returns just when it fails.
        execl(JQ_STABILISE_TOOL, JQ_STABILISE_TOOL, in.c_str(), out.c_str(),
              static_cast<char*>(nullptr));
        _exit(98);
    }
    // Wait until frames are being written, then press Ctrl-C.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Size is the sign of progress: 20000 bytes in the output mean that pictures are being
    // written, not merely a header. The deadline ends the wait if the tool never gets that far.
    while (std::chrono::steady_clock::now() < deadline &&
           (!fs::exists(out) || fs::file_size(out) < 20000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGINT);
    int raw = 0;
    // Waiting for this process collects its status and makes sure the output and the error file
    // are finished before they are read.
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    // A process ended by the signal itself has no exit code, and its video might never have been
    // closed.
    ASSERT_TRUE(WIFEXITED(raw)) << "the tool ends by itself, not by the signal";
    // 130 is 128 + 2, the number of SIGINT, as shells report an interrupted command.
    EXPECT_EQ(WEXITSTATUS(raw), 130);
    const VideoInfo info = qv::testing::inspectVideo(out);
    EXPECT_GT(info.frames, 0);
    // Fewer than 600 frames shows that the signal cut the run short; with all 600 the test would
    // have checked an ordinary run.
    EXPECT_LT(info.frames, 600);
    EXPECT_NE(slurp(err).find("interrupted at frame " + std::to_string(info.frames) + ";"),
              std::string::npos)
        << slurp(err);
}

TEST_F(StabiliseTool, OutputThatTakesNoBytesIsAFailure) {
    const std::string in = clip("in.mkv", "--width 160 --height 120 --frames 6");
    // Writing to /dev/full fails with "no space left on device". The link gives it a name with a
    // video ending, so the tool accepts it as an output.
    fs::create_symlink("/dev/full", dir + "/full.mkv");
    const ProgramResult r = run(in + " " + dir + "/full.mkv --quiet");
    // The count in the message comes from reading the output back, so the loss is noticed even if
    // no write reported an error.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("only 0 of the 6 frames written to '" + dir + "/full.mkv' can be read back"),
        std::string::npos)
        << r.err;
}

// In the table, status 2 goes with a command line that is refused for what it says, and 1 with a
// file or folder that cannot be used.
struct BadCase {
    const char* name;
    const char* args;  // "@" stands for the temporary folder, which holds in.mkv and in.csv
    int status;
    const char* message;
};

class StabiliseRefuses : public StabiliseTool, public ::testing::WithParamInterface<BadCase> {};

// One set of files serves the whole table: a good clip, an empty file, a text file, a broken truth
// file, a folder and a link to the input. The folder is listed before and after the run, so an
// output created by a refused run is seen whatever its name.
TEST_P(StabiliseRefuses, NamesTheProblemBeforeWritingAnything) {
    const std::string in = clip("in.mkv", "--width 160 --height 120 --frames 4");
    std::ofstream(dir + "/empty.mkv").close();
    std::ofstream(dir + "/notes.mkv") << "not a video\n";
    std::ofstream(dir + "/bad.csv") << "frame,dx,dy,angle\n0,1,2\n";
    fs::create_directory(dir + "/folder.mkv");
    // The link leads to the input under another name, so comparing the two paths as text would not
    // notice that writing it destroys the input.
    fs::create_symlink(in, dir + "/link.mkv");
    const std::string before = slurp(in);
    // Leaves out the two files that hold the captured output of a run, as they do not come from
    // the tool's own writing.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (n != "stdout.txt" && n != "stderr.txt") {
                names.push_back(n);
            }
        }
        // The order in which a folder is read is not specified, so the names are sorted before two
        // listings are compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> filesBefore = listing();

    std::string args = GetParam().args;
    // The search starts from the front after each replacement, so it ends just when the folder's
    // own path contains no "@".
    for (size_t at = args.find('@'); at != std::string::npos; at = args.find('@')) {
        args.replace(at, 1, dir);
    }
    const ProgramResult r = run(args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // The message is a line of the tool's own (the video library may have spoken before it).
    const size_t found = r.err.find(GetParam().message);
    // If the message stands on the first line, rfind finds no line break and gives npos; adding 1
    // wraps that to 0, the start of the text.
    const size_t lineStart = found == std::string::npos ? 0 : r.err.rfind('\n', found) + 1;
    // 23 is the length of the prefix with its colon and space.
    EXPECT_EQ(r.err.compare(lineStart, 23, "jitterquell-stabilise: "), 0) << r.err;
    EXPECT_EQ(listing(), filesBefore) << "a refused run creates no file";
    EXPECT_EQ(slurp(in), before) << "the input is never modified";
}

// The ranges are tested just outside their ends, such as 1025 for a limit of 1024. 2147483583 is
// the subtle one: as a float it rounds down to 2147483520, the largest value accepted, so it is
// refused only if the number is judged as written. "@/./folder.mkv/../in.mkv" names the input by a
// detour and has to be recognised as the same file.
INSTANTIATE_TEST_SUITE_P(
    Table, StabiliseRefuses,
    ::testing::Values(
        BadCase{"no_arguments", "", 2, "no input and output given"},
        BadCase{"no_output", "@/in.mkv", 2, "no output given"},
        BadCase{"missing_input", "@/gone.mkv @/out.mkv", 1, "No such file"},
        BadCase{"empty_input", "@/empty.mkv @/out.mkv", 1, "is empty"},
        BadCase{"not_a_video", "@/notes.mkv @/out.mkv", 1, "is not a video that can be read"},
        BadCase{"input_is_folder", "@/folder.mkv @/out.mkv", 1, "is a folder"},
        BadCase{"output_folder_missing", "@/in.mkv @/nowhere/out.mkv", 1, "does not exist"},
        BadCase{"output_folder_unwritable", "@/in.mkv /proc/out.mkv", 1, "cannot be written"},
        BadCase{"output_is_folder", "@/in.mkv @/folder.mkv", 1, "is a folder"},
        BadCase{"output_is_input", "@/in.mkv @/in.mkv", 2, "is the input file"},
        BadCase{"output_is_input_spelt_otherwise", "@/in.mkv @/./folder.mkv/../in.mkv", 2,
                "is the input file"},
        BadCase{"output_links_to_input", "@/in.mkv @/link.mkv", 2, "is the input file"},
        BadCase{"compare_is_input", "@/in.mkv @/out.mkv --compare @/in.mkv", 2, "--compare '"},
        BadCase{"report_is_output", "@/in.mkv @/out.mkv --report @/out.mkv", 2,
                "are the same file"},
        BadCase{"unsupported_output", "@/in.mkv @/out.webm", 2, "unsupported video type '.webm'"},
        BadCase{"plot_not_png", "@/in.mkv @/out.mkv --plot @/p.jpg", 2, "the plot is a PNG"},
        BadCase{"unknown_option", "@/in.mkv @/out.mkv --wobble", 2, "unknown option '--wobble'"},
        BadCase{"unknown_format", "@/in.mkv @/out.mkv --format NV16", 2,
                "unknown format 'NV16' (use YUV24, NV12"},
        BadCase{"type_out_of_range", "@/in.mkv @/out.mkv --type 3", 2,
                "option --type: Can't set type 3 (accepted: 0 (FFT shift)"},
        BadCase{"scale_out_of_range", "@/in.mkv @/out.mkv --scale 9", 2,
                "Can't set scale factor 9 (accepted: 1 to 8)"},
        BadCase{"coefficient_out_of_range", "@/in.mkv @/out.mkv --coeff 1.5", 2,
                "Can't set horizontal filter coefficient 1.5 (accepted: 0 (adaptive) to 1)"},
        BadCase{"limit_out_of_range", "@/in.mkv @/out.mkv --y-limit 1025", 2,
                "Can't set vertical offset limit 1025 (accepted: 1 to 1024 pixels)"},
        BadCase{"angle_limit_out_of_range", "@/in.mkv @/out.mkv --a-limit 89.5", 2,
                "Can't set angle offset limit 89.5"},
        BadCase{"not_a_number", "@/in.mkv @/out.mkv --scale two", 2, "'two' is not a number"},
        BadCase{"unknown_preset", "@/in.mkv @/out.mkv --smoothing wobbly", 2,
                "unknown preset 'wobbly'"},
        BadCase{"unknown_border", "@/in.mkv @/out.mkv --border maybe", 2,
                "'maybe' is neither keep nor clear"},
        // Whole-number parameters take whole numbers only, within the range the library
        // accepts as written (a float carries 2147483647 as 2147483648, out of range).
        BadCase{"type_fraction", "@/in.mkv @/out.mkv --type 1.5", 2,
                "option --type: '1.5' is not a whole number (accepted: 0 (FFT shift)"},
        BadCase{"type_hexadecimal", "@/in.mkv @/out.mkv --type 0x2", 2,
                "option --type: '0x2' is not a whole number"},
        BadCase{"scale_fraction", "@/in.mkv @/out.mkv --scale 2.9", 2,
                "option --scale: '2.9' is not a whole number (accepted: 1 to 8)"},
        BadCase{"limit_fraction", "@/in.mkv @/out.mkv --limit 1.5", 2,
                "option --limit: '1.5' is not a whole number (accepted: 1 to 1024 pixels)"},
        BadCase{"const_x_fraction", "@/in.mkv @/out.mkv --const-x 1.5", 2,
                "option --const-x: '1.5' is not a whole number"},
        BadCase{"const_x_int32_max", "@/in.mkv @/out.mkv --const-x 2147483647", 2,
                "option --const-x: Can't set constant horizontal offset 2147483647 (accepted: "
                "whole pixels from -2147483648 to 2147483520)"},
        BadCase{"const_y_rounds_into_range", "@/in.mkv @/out.mkv --const-y=2147483583", 2,
                "Can't set constant vertical offset 2147483583"},
        // Flags take no value; an "=value" is refused rather than ignored.
        BadCase{"pass_through_with_value", "@/in.mkv @/out.mkv --pass-through=0", 2,
                "option --pass-through takes no value, not '=0'"},
        BadCase{"quiet_with_value", "@/in.mkv @/out.mkv --quiet=no", 2,
                "option --quiet takes no value, not '=no'"},
        BadCase{"help_with_value", "--help=yes", 2, "option --help takes no value"},
        // Empty values name no file: refused, not taken as "no such output".
        BadCase{"empty_compare", "@/in.mkv @/out.mkv --compare ''", 2,
                "option --compare: the value is empty"},
        BadCase{"empty_report", "@/in.mkv @/out.mkv --report ''", 2,
                "option --report: the value is empty"},
        BadCase{"empty_report_after_equals", "@/in.mkv @/out.mkv --report=", 2,
                "option --report: the value is empty"},
        BadCase{"empty_plot", "@/in.mkv @/out.mkv --plot ''", 2,
                "option --plot: the value is empty"},
        BadCase{"empty_truth", "@/in.mkv @/out.mkv --truth ''", 2,
                "option --truth: the value is empty"},
        BadCase{"negative_lookahead", "@/in.mkv @/out.mkv --lookahead -1", 2,
                "option --lookahead: '-1' is neither a whole number of frames from 0 to 1000 nor "
                "all"},
        BadCase{"lookahead_too_long", "@/in.mkv @/out.mkv --lookahead 1001", 2,
                "option --lookahead: '1001' is neither"},
        BadCase{"fractional_lookahead", "@/in.mkv @/out.mkv --lookahead 2.5", 2,
                "option --lookahead: '2.5' is neither"},
        BadCase{"unknown_crop", "@/in.mkv @/out.mkv --crop diagonal", 2,
                "option --crop: unknown mode 'diagonal' (use none, fixed or adaptive)"},
        BadCase{"constant_angle_with_lookahead", "@/in.mkv @/out.mkv --lookahead 5 --const-a 0.1",
                2, "option --const-a: not available with --lookahead or --crop"},
        BadCase{"missing_truth", "@/in.mkv @/out.mkv --truth @/gone.csv", 1, "No such file"},
        BadCase{"malformed_truth", "@/in.mkv @/out.mkv --truth @/bad.csv", 1, "line 2"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

struct AheadCase {
    const char* name;
    const char* options;
    int passes;
    long long framesHeld;  // the most pictures held at once
};

class StabiliseAhead : public StabiliseTool, public ::testing::WithParamInterface<AheadCase> {};

// A clip ten times longer than the window: the pictures held stay at the window's length (or
// none when the input is read twice), and every frame comes out.
TEST_P(StabiliseAhead, HoldsABoundedNumberOfFramesOnALongClip) {
    // Memory use is read from the report: frames_held is the most pictures kept at one time, and
    // it must equal the expected number exactly, not merely stay below 400.
    const AheadCase& c = GetParam();
    const std::string in = clip("long.mkv", "--width 96 --height 64 --frames 400 --jitter 2");
    const ProgramResult r = run(in + " " + dir + "/out.mkv --quiet --report " + dir +
                                "/r.json --truth " + truthOf(in) + " " + c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = slurp(dir + "/r.json");
    EXPECT_EQ(jsonNumber(json, {"frames"}), 400);
    EXPECT_EQ(jsonNumber(json, {"passes"}), c.passes);
    EXPECT_EQ(jsonNumber(json, {"frames_held"}), c.framesHeld);
    // Counts the frames in the video itself: those still waiting in the window when the input ends
    // have to be written too.
    EXPECT_EQ(qv::testing::inspectVideo(dir + "/out.mkv").frames, 400);
    EXPECT_LT(jsonNumber(json, {"residual_jitter", "output", "xy_px"}),
              0.5 * jsonNumber(json, {"residual_jitter", "input", "xy_px"}));
}

// A window of 7 holds 7 pictures. One of 1000 with coefficient 0.9 holds 27, three times the 9
// frames of deviation, because the smoothing does not look further. With "all" the input is read
// twice, so no picture has to be kept.
INSTANTIATE_TEST_SUITE_P(
    Windows, StabiliseAhead,
    ::testing::Values(AheadCase{"window_of_7", "--lookahead 7", 1, 7},
                      AheadCase{"window_of_40", "--lookahead 40", 1, 40},
                      // Coefficient 0.9: 9 frames of deviation, read 27 frames on each side.
                      AheadCase{"window_beyond_the_smoothing", "--lookahead 1000 --coeff 0.9", 1,
                                27},
                      AheadCase{"whole_clip", "--lookahead all", 2, 0},
                      AheadCase{"whole_clip_cropped", "--lookahead all --crop adaptive", 2, 0}),
    [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

struct CropCase {
    const char* name;
    const char* options;
};

class StabiliseCrop : public StabiliseTool, public ::testing::WithParamInterface<CropCase> {};

// With a crop no output pixel shows uncovered border, whichever way the format is moved; the
// fixed crop stays within its zoom at 4 px of shake.
TEST_P(StabiliseCrop, LeavesNoUncoveredPixel) {
    // The clip shifts, turns and pans together, so a crop that allowed for the shift alone would
    // leave corners open.
    const std::string in = clip("shaky.mkv",
                                "--width 320 --height 180 --frames 60 --jitter 4 "
                                "--rotation 0.6 --pan 0.7");
    // The border is cleared and not kept, so parts that the moved picture does not cover are not
    // filled with older content.
    const ProgramResult r = run(in + " " + dir + "/out.mkv --quiet --border clear --report " + dir +
                                "/r.json --truth " + truthOf(in) + " " + GetParam().options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string json = slurp(dir + "/r.json");
    EXPECT_EQ(jsonNumber(json, {"uncovered_pixels"}), 0);
    EXPECT_GT(jsonNumber(json, {"zoom", "max"}), 1.0);
    const std::string options = GetParam().options;
    // The live case is left out here and just has to zoom in and show no border. Its options
    // contain "--lookahead 0", which "--lookahead 20" does not match.
    if (options.find("fixed") != std::string::npos &&
        options.find("--lookahead 0") == std::string::npos) {
        // A zoom of 1.05 shows about 305x171 of the 320x180 pixels, which leaves about 7.6 px to
        // spare on the left and right and 4.3 px above and below.
        EXPECT_LE(jsonNumber(json, {"zoom", "max"}), 1.05);
        // Fixed means one zoom for the whole clip, so the smallest and the largest value are the
        // same number.
        EXPECT_EQ(jsonNumber(json, {"zoom", "min"}), jsonNumber(json, {"zoom", "max"}));
    }
}

// The formats differ in how they are moved: the default one is warped, while NV12 and YUYV shift
// by whole pixels and so need a margin for the rounding as well.
INSTANTIATE_TEST_SUITE_P(
    Modes, StabiliseCrop,
    ::testing::Values(CropCase{"fixed_warped", "--lookahead all --crop fixed"},
                      CropCase{"fixed_gray", "--lookahead 20 --crop fixed --format GRAY"},
                      CropCase{"fixed_whole_pixels", "--lookahead all --crop fixed --format NV12"},
                      CropCase{"adaptive_warped", "--lookahead all --crop adaptive"},
                      CropCase{"adaptive_whole_pixels",
                               "--lookahead 30 --crop adaptive --format YUYV"},
                      CropCase{"live_path_fixed", "--lookahead 0 --crop fixed"}),
    [](const ::testing::TestParamInfo<CropCase>& info) { return std::string(info.param.name); });

class StabiliseThreePaths : public StabiliseTool,
                            public ::testing::WithParamInterface<const char*> {};

// Live or look-ahead, the plot draws the input, the zero-latency and the look-ahead paths.
TEST_P(StabiliseThreePaths, PlotDrawsEveryPath) {
    const std::string in = clip("s.mkv", "--width 160 --height 96 --frames 40 --jitter 4");
    const ProgramResult r = run(in + " " + dir + "/out.mkv --quiet --truth " + truthOf(in) +
                                " --plot " + dir + "/p.png " + GetParam());
    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat plot = cv::imread(dir + "/p.png");
    // imread gives an empty picture when the file is absent or unreadable, and the colour search
    // below needs a real one.
    ASSERT_FALSE(plot.empty());
    // Counts the pixels within 12 of a colour in each channel, so the softened edges of a line,
    // which blend with the background, are mostly not counted.
    const auto count = [&](const cv::Scalar& bgr) {
        cv::Mat mask;
        cv::inRange(plot, bgr - cv::Scalar::all(12), bgr + cv::Scalar::all(12), mask);
        return cv::countNonZero(mask);
    };
    EXPECT_GT(count(cv::Scalar(40, 90, 230)), 300) << "input path";
    EXPECT_GT(count(cv::Scalar(200, 110, 20)), 300) << "zero-latency path";
    EXPECT_GT(count(cv::Scalar(60, 160, 40)), 300) << "look-ahead path";
}

// The test name is taken from the position in the list, because the option strings contain spaces
// and dashes, which a test name may not have.
INSTANTIATE_TEST_SUITE_P(Modes, StabiliseThreePaths,
                         ::testing::Values("--lookahead 0", "--lookahead 8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "live" : "lookahead");
                         });

// Without a crop the look-ahead run still counts the border it shows, and the summary says so.
TEST_F(StabiliseTool, LookaheadSummaryNamesWindowCropAndZoom) {
    const std::string in = clip("s.mkv", "--width 160 --height 96 --frames 40 --jitter 4");
    const ProgramResult r =
        run(in + " " + dir + "/out.mkv --lookahead 10 --plot " + dir + "/p.png");
    ASSERT_EQ(r.status, 0) << r.err;
    // A clip of 40 frames is longer than the window, so the number held reaches the full 10 and
    // one pass is enough.
    EXPECT_NE(r.out.find("look-ahead       10 frames, 1 pass, 10 frames held at most"),
              std::string::npos)
        << r.out;
    // With no crop the mean, the smallest and the largest zoom are all 1. The count of border
    // pixels follows the last comma and is not compared, as it depends on the shake.
    EXPECT_NE(r.out.find("crop             none, zoom 1.000 (1.000 to 1.000), "), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(dir + "/p.png"));
}

TEST_F(StabiliseTool, RefusedValueLeavesAnExistingOutputAlone) {
    const std::string in = clip("in.mkv", "--width 160 --height 120 --frames 4");
    // The existing file is not a video and does not need to be: opening it for writing would
    // already empty it, and the text would be gone.
    std::ofstream(dir + "/out.mkv") << "keep me";
    // 0 is just below the accepted range of 1 to 8, so the command line is refused before the
    // output is touched.
    const ProgramResult r = run(in + " " + dir + "/out.mkv --scale 0");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(slurp(dir + "/out.mkv"), "keep me");
}

TEST_F(StabiliseTool, HelpListsTheOptions) {
    const ProgramResult r = run("--help");
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--type", "--scale", "--smoothing", "--coeff", "--limit", "--a-limit", "--border",
          "--const-x", "--format", "--compare", "--report", "--plot", "--truth", "--quiet"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // Ranges, defaults and presets come from the library's table, every field filled in.
    EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
    for (qv::quell::JitterquellParam id :
         {qv::quell::TYPE, qv::quell::SCALE_FACTOR, qv::quell::X_FILTER_COEFF,
          qv::quell::X_OFFSET_LIMIT, qv::quell::A_OFFSET_LIMIT}) {
        const qv::quell::ParamInfo* info = qv::quell::paramInfo(id);
        // The expected range text comes from the same table as the library's own checks, so the
        // help cannot drift away from what is accepted.
        EXPECT_NE(r.out.find(info->rangeText), std::string::npos) << info->name;
    }
    EXPECT_NE(r.out.find("processing downscale factor, 1 to 8 (default 1)"), std::string::npos);
    EXPECT_NE(r.out.find("normal (0.96, the default)"), std::string::npos);
    // The line break and the spaces belong to the expected text: the default is wrapped into the
    // column where the descriptions start.
    EXPECT_NE(r.out.find("0 to 89 radians\n                     (default 0.2)"), std::string::npos);
}

// The pixel formats: the luma handed to the stabiliser is the same byte in every YUV format,
// and a picture survives the round trip.
class Packing : public ::testing::TestWithParam<const char*> {};

TEST_P(Packing, KeepsTheLumaExactlyAndTheColourClosely) {
    Fourcc fourcc{};
    ASSERT_TRUE(parseFormat(GetParam(), fourcc));
    // Both sizes are even, as the formats with halved chroma require.
    const int w = 64;
    const int h = 48;
    cv::Mat bgr(h, w, CV_8UC3);
    // The fixed seed gives the same picture on each run. The upper bound of 256 is exclusive, so
    // values from 0 to 255 occur.
    cv::RNG rng(12345);
    rng.fill(bgr, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    // The blur makes neighbouring pixels similar in colour. Formats that store one chroma sample
    // for two or four pixels could not bring back raw noise closely.
    cv::GaussianBlur(bgr, bgr, cv::Size(0, 0), 3.0);
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
    cv::Mat expectedLuma;
    // The packed RGB formats hold no luma, so it has to be computed as OpenCV's grey conversion
    // does. The others store it, and it must be the Y of the YUV picture.
    if (fourcc == qv::quell::RGB24 || fourcc == qv::quell::BGR24) {
        cv::cvtColor(bgr, expectedLuma, cv::COLOR_BGR2GRAY);
    } else {
        cv::extractChannel(yuv, expectedLuma, 0);
    }

    Frame frame(w, h, fourcc);  // exactly the format's buffer, so an over-run shows
    FramePacker packer;
    packer.pack(bgr, frame);
    cv::Mat luma;
    packer.luma(frame, luma);
    // No tolerance: the stabiliser measures motion on the luma, so a rounding difference between
    // formats could lead to different paths.
    EXPECT_EQ(cv::norm(luma, expectedLuma, cv::NORM_INF), 0.0);

    cv::Mat back;
    packer.unpack(frame, back);
    ASSERT_EQ(back.size(), bgr.size());
    // GRAY drops the colour, so the picture that comes back is compared with the grey one, and
    // exactly, since nothing else is lost.
    if (fourcc == qv::quell::GRAY) {
        cv::Mat gray3;
        cv::cvtColor(expectedLuma, gray3, cv::COLOR_GRAY2BGR);
        EXPECT_EQ(cv::norm(back, gray3, cv::NORM_INF), 0.0);
    } else {
        // 40 dB corresponds to an RMS error of 2.55 on the scale of 255, room for the rounding and
        // the shared chroma.
        EXPECT_GT(cv::PSNR(back, bgr), 40.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Packing,
                         ::testing::Values("YUV24", "NV12", "NV21", "YU12", "YV12", "YUYV", "UYVY",
                                           "GRAY", "RGB24", "BGR24"));

// NV12 shares chroma between two columns and two rows, so both sizes must be even. YUYV shares it
// between two columns only, so an odd height such as 241 is fine and an odd width is not.
TEST(PackingNames, OddSizesOfSubsampledFormatsAreNamed) {
    EXPECT_EQ(formatSizeProblem(qv::quell::NV12, 321, 240),
              "format NV12 needs an even width and height, the video is 321x240");
    EXPECT_EQ(formatSizeProblem(qv::quell::YUYV, 320, 241), "");
    EXPECT_EQ(formatSizeProblem(qv::quell::YUYV, 321, 240),
              "format YUYV needs an even width, the video is 321x240");
    EXPECT_EQ(formatSizeProblem(qv::quell::YUV24, 321, 241), "");
}

// The compensation as the library carries it out, and the pose maths of the truth.
struct AppliedCase {
    const char* name;
    float dX, dY, dA;
    int type;
    const char* format;
    Similarity expected;
};

class Applied : public ::testing::TestWithParam<AppliedCase> {};

// Checks the movement that really reaches the picture, which can differ from the offsets asked
// for. Measuring the residual jitter with the requested values would give a wrong result for the
// formats that round.
TEST_P(Applied, FollowsTheLibrarysWayOfMovingEachFormat) {
    const AppliedCase& c = GetParam();
    Fourcc fourcc{};
    ASSERT_TRUE(parseFormat(c.format, fourcc));
    const Similarity s = appliedCompensation(c.dX, c.dY, c.dA, c.type, 0.0f, fourcc, 320, 240);
    // Compared as floats because the inputs are floats: 2.7f widened to double is not the 2.7 of
    // the table.
    EXPECT_FLOAT_EQ(static_cast<float>(s.angle), static_cast<float>(c.expected.angle));
    EXPECT_FLOAT_EQ(static_cast<float>(s.tx), static_cast<float>(c.expected.tx));
    EXPECT_FLOAT_EQ(static_cast<float>(s.ty), static_cast<float>(c.expected.ty));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Applied,
    ::testing::Values(
        AppliedCase{"type2_warps_yuv24", 2.7f, -1.25f, 0.01f, 2, "YUV24", {0.01, 2.7, -1.25}},
        AppliedCase{"type1_truncates", 2.7f, -1.7f, 0.0f, 1, "YUV24", {0.0, 2.0, -1.0}},
        AppliedCase{
            "type2_nv12_whole_even_no_turn", 2.7f, -1.7f, 0.01f, 2, "NV12", {0.0, 2.0, -2.0}},
        AppliedCase{"yuyv_evens_x_only", 3.2f, -1.7f, 0.0f, 0, "YUYV", {0.0, 4.0, -1.0}},
        AppliedCase{"yu12_keeps_odd", 3.2f, -1.7f, 0.0f, 0, "YU12", {0.0, 3.0, -1.0}},
        AppliedCase{"half_frame_is_refused", 160.5f, 3.0f, 0.0f, 1, "GRAY", {0.0, 0.0, 0.0}}),
    [](const ::testing::TestParamInfo<AppliedCase>& info) { return std::string(info.param.name); });

TEST(PoseMaths, PoseAboutTheMiddleAndSimilarityAboutTheOriginAgree) {
    const Pose p{3.5, -2.0, 0.02};
    // A pose turns about the middle of the frame and a similarity about pixel (0, 0), so the same
    // motion has a different shift in each form.
    const Similarity s = toSimilarity(p, 320, 240);
    // The middle moves by exactly (dx, dy).
    const double cx = 159.5;
    const double cy = 119.5;
    // Turns the middle about the origin and adds the shift. Pixel centres lie on whole numbers, so
    // the middle of 320 columns is (320 - 1) / 2 = 159.5.
    EXPECT_NEAR(std::cos(s.angle) * cx - std::sin(s.angle) * cy + s.tx, cx + 3.5, 1e-9);
    EXPECT_NEAR(std::sin(s.angle) * cx + std::cos(s.angle) * cy + s.ty, cy - 2.0, 1e-9);
    const Pose back = toPose(s, 320, 240);
    EXPECT_NEAR(back.dx, p.dx, 1e-9);
    EXPECT_NEAR(back.dy, p.dy, 1e-9);
    EXPECT_NEAR(back.angle, p.angle, 1e-12);
    // A compensation that undoes the pose leaves the reference view.
    const Similarity undo{-s.angle, -(std::cos(-s.angle) * s.tx - std::sin(-s.angle) * s.ty),
                          -(std::sin(-s.angle) * s.tx + std::cos(-s.angle) * s.ty)};
    // With the pose undone, the remaining motion about the middle must be zero in shift and angle.
    const Pose left = toPose(compose(undo, s), 320, 240);
    EXPECT_NEAR(left.dx, 0.0, 1e-9);
    EXPECT_NEAR(left.dy, 0.0, 1e-9);
    EXPECT_NEAR(left.angle, 0.0, 1e-12);
}

}  // namespace

#else

// Stands in for the whole suite when the tools are not built, so the test report shows a skipped
// entry with the reason instead of nothing.
TEST(StabiliseTool, NeedsTheTools) {
    GTEST_SKIP() << "the tools are not built (JQ_BUILD_TOOLS=OFF)";
}

#endif
