// jitterquell-sample as a user runs it: the clip it writes, its ground truth measured
// independently on the rendered frames, and its refusals of bad command lines.
#include <gtest/gtest.h>

#if defined(JQ_SAMPLE_TOOL)

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "GroundTruth.h"
#include "ProgramRun.h"

namespace fs = std::filesystem;
using namespace qv::tools;
using qv::testing::ProgramResult;
using qv::testing::readGray;
using qv::testing::runProgram;
using qv::testing::ScratchDir;
using qv::testing::slurp;

namespace {

// Gives each test a temporary folder and runs the tool with its output captured there. The
// parameterised fixtures below derive from it and add their case type.
class SampleTool : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes to paths built
    // from an empty folder name.
    void SetUp() override { ASSERT_FALSE(dir.empty()) << "no temporary folder"; }

    ProgramResult run(const std::string& args) { return runProgram(JQ_SAMPLE_TOOL, args, dir); }

    // Must stay declared before dir: members are initialised in declaration order, and dir is read
    // from this object.
    ScratchDir scratch{"jq-sample"};
    const std::string dir = scratch.path();
};

// The content motion between two frames by phase correlation, windowed against edge effects.
cv::Point2d phaseShift(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat fa;
    cv::Mat fb;
    // phaseCorrelate works on floating-point images, while the frames read from the clip are 8-bit
    // gray.
    a.convertTo(fa, CV_32F);
    b.convertTo(fb, CV_32F);
    cv::Mat window;
    cv::createHanningWindow(window, a.size(), CV_32F);
    // The result is positive when the content of b lies to the right of or below that of a, the
    // same sign as the truth of b minus the truth of a.
    return cv::phaseCorrelate(fa, fb, window);
}

// The similarity between two frames by tracked corners (rotation in radians, shift of the
// picture's middle), independent of the library's estimators.
Pose trackedMotion(const cv::Mat& a, const cv::Mat& b) {
    std::vector<cv::Point2f> from;
    std::vector<cv::Point2f> to;
    std::vector<uchar> status;
    std::vector<float> error;
    // At most 400 corners, at least 5 pixels apart, so that the fit rests on points spread over
    // the picture and not on one textured spot.
    cv::goodFeaturesToTrack(a, from, 400, 0.01, 5);
    cv::calcOpticalFlowPyrLK(a, b, from, to, status, error);
    std::vector<cv::Point2f> keptFrom;
    std::vector<cv::Point2f> keptTo;
    for (size_t i = 0; i < from.size(); ++i) {
        // Corners lost by the tracker are dropped from both lists together, as the fit pairs
        // points by index.
        if (status[i] != 0) {
            keptFrom.push_back(from[i]);
            keptTo.push_back(to[i]);
        }
    }
    // Fits rotation, uniform scale and shift. RANSAC leaves out point pairs that miss the model by
    // more than half a pixel, so a few bad tracks do not bend the result.
    const cv::Mat m = cv::estimateAffinePartial2D(keptFrom, keptTo, cv::noArray(), cv::RANSAC, 0.5);
    // The first column of the matrix is scale * (cos, sin), so atan2 gives the angle whatever the
    // scale. The shift in the third column refers to the picture's origin, which is why toPose
    // then restates it about the middle.
    const Similarity s{std::atan2(m.at<double>(1, 0), m.at<double>(0, 0)), m.at<double>(0, 2),
                       m.at<double>(1, 2)};
    return toPose(s, a.cols, a.rows);
}

// Motion from frame i to frame k according to the ground truth, as a pose about the middle.
Pose truthMotion(const std::vector<Pose>& truth, size_t i, size_t k, int w, int h) {
    const Similarity si = toSimilarity(truth[i], w, h);
    const Similarity sk = toSimilarity(truth[k], w, h);
    // sk = step o si, so step = sk o si^-1.
    const double c = std::cos(-si.angle);
    const double s = std::sin(-si.angle);
    // The inverse of q = R p + t is p = R^-1 q - R^-1 t, so the shift is turned back by the angle
    // and negated. With angle 0 and shift (3, 1) the inverse shift is (-3, -1), and the step
    // becomes the plain difference of the two shifts.
    const Similarity inverse{-si.angle, -(c * si.tx - s * si.ty), -(s * si.tx + c * si.ty)};
    return toPose(compose(sk, inverse), w, h);
}

// A clip and the pair of its frames to compare.
struct ShiftCase {
    const char* name;
    const char* options;
    // Frame indices from 0 to 11, since the test renders 12 frames.
    size_t first;
    size_t second;
    double tolerance;  // pixels; phase correlation's sub-pixel peak is good to about 0.3
};

class SampleShift : public SampleTool, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(SampleShift, PhaseCorrelationOfTwoFramesMatchesTheTruth) {
    const ShiftCase& c = GetParam();
    const std::string clip = dir + "/clip.mkv";
    // Rotation is switched off because phase correlation measures a shift and nothing else. The
    // case's own options follow the common ones.
    const ProgramResult r =
        run(clip + " --width 320 --height 240 --frames 12 --rotation 0 --quiet " + c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    // Without a --truth option the truth goes next to the clip, under the same name with the
    // extension .csv.
    const std::vector<Pose> truth = readTruthCsv(dir + "/clip.csv");
    const std::vector<cv::Mat> frames = readGray(clip);
    // Fatal checks, because the frames and the truth are indexed below with the case's numbers.
    ASSERT_EQ(frames.size(), 12u);
    ASSERT_EQ(truth.size(), 12u);

    const cv::Point2d measured = phaseShift(frames[c.first], frames[c.second]);
    // Both poses refer to the same starting picture, so without rotation their difference is the
    // motion between the frames. For pan_only from frame 0 to 10 that is 10 * 1.5 = 15 pixels
    // across and 10 * -0.7 = -7 down.
    const double dx = truth[c.second].dx - truth[c.first].dx;
    const double dy = truth[c.second].dy - truth[c.first].dy;
    EXPECT_GT(std::hypot(dx, dy), 1.0) << "the pair must move for the check to mean anything";
    EXPECT_NEAR(measured.x, dx, c.tolerance);
    EXPECT_NEAR(measured.y, dy, c.tolerance);

    // Finer: the first frame moved by the true motion matches the second better than when
    // moved a quarter pixel off in any direction.
    const cv::Rect middle(40, 40, 240, 160);
    const auto mismatch = [&](double ox, double oy) {
        cv::Mat moved;
        // warpAffine takes this as the map from source to destination and inverts it itself, so a
        // positive dx moves the content to the right.
        const cv::Matx23d shift(1, 0, dx + ox, 0, 1, dy + oy);
        cv::warpAffine(frames[c.first], moved, shift, frames[c.first].size(), cv::INTER_CUBIC);
        return cv::norm(moved(middle), frames[c.second](middle), cv::NORM_L2);
    };
    const double atTruth = mismatch(0.0, 0.0);
    // A quarter pixel is finer than the tolerance of the two shake cases, so an error in the truth
    // that the check above would let through can still show up here.
    for (const cv::Point2d off : {cv::Point2d(0.25, 0), cv::Point2d(-0.25, 0), cv::Point2d(0, 0.25),
                                  cv::Point2d(0, -0.25)}) {
        EXPECT_LT(atTruth, mismatch(off.x, off.y)) << "offset " << off;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, SampleShift,
    ::testing::Values(
        ShiftCase{"pan_only", "--jitter 0 --pan 1.5 --pan-y -0.7 --objects 0", 0, 10, 0.15},
        ShiftCase{"shake", "--jitter 4 --pan 0 --objects 0 --seed 5", 3, 4, 0.3},
        ShiftCase{"shake_far_apart", "--jitter 4 --pan 0 --objects 0 --seed 9", 0, 11, 0.3},
        ShiftCase{"shake_pan_objects", "--jitter 3 --pan 0.5 --objects 3 --seed 2", 2, 8, 0.4}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.name); });

TEST_F(SampleTool, TrackedRotationAndShiftMatchTheTruth) {
    const std::string clip = dir + "/turn.mkv";
    const ProgramResult r = run(clip +
                                " --width 320 --height 240 --frames 8 --jitter 3 --rotation 1.5 "
                                "--pan 0 --objects 0 --seed 4 --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Pose> truth = readTruthCsv(dir + "/turn.csv");
    const std::vector<cv::Mat> frames = readGray(clip);
    ASSERT_EQ(frames.size(), 8u);
    // Each frame is compared with frame 0 and not with its neighbour, so an error that builds up
    // along the path would show.
    for (size_t k = 1; k < frames.size(); ++k) {
        const Pose expected = truthMotion(truth, 0, k, 320, 240);
        const Pose measured = trackedMotion(frames[0], frames[k]);
        // 0.0015 radians moves a point at the left or right edge, 160 pixels from the middle, by
        // about 0.24 pixels, in line with the tolerance on the shift.
        EXPECT_NEAR(measured.angle, expected.angle, 0.0015) << "frame " << k;
        EXPECT_NEAR(measured.dx, expected.dx, 0.25) << "frame " << k;
        EXPECT_NEAR(measured.dy, expected.dy, 0.25) << "frame " << k;
    }
    // The shake turns the picture by more than the tolerance, or the check proves nothing.
    double largest = 0.0;
    for (size_t k = 1; k < truth.size(); ++k) {
        largest = std::max(largest, std::fabs(truth[k].angle - truth[0].angle));
    }
    // 0.01 radians is more than six times the angle tolerance, so a measurement stuck at zero
    // would fail above.
    EXPECT_GT(largest, 0.01);
}

TEST_F(SampleTool, SameSeedSameClipOtherSeedOtherPath) {
    ASSERT_EQ(run(dir + "/a.mkv --width 160 --height 120 --frames 6 --quiet --seed 7").status, 0);
    ASSERT_EQ(run(dir + "/b.mkv --width 160 --height 120 --frames 6 --quiet --seed 7").status, 0);
    ASSERT_EQ(run(dir + "/c.mkv --width 160 --height 120 --frames 6 --quiet --seed 8").status, 0);
    // The truth files are compared as text, and the clips below by their decoded pixels, so
    // differences in the container files themselves do not matter.
    EXPECT_EQ(slurp(dir + "/a.csv"), slurp(dir + "/b.csv"));
    EXPECT_NE(slurp(dir + "/a.csv"), slurp(dir + "/c.csv"));
    const std::vector<cv::Mat> a = readGray(dir + "/a.mkv");
    const std::vector<cv::Mat> b = readGray(dir + "/b.mkv");
    ASSERT_EQ(a.size(), 6u);
    ASSERT_EQ(b.size(), 6u);
    for (size_t i = 0; i < a.size(); ++i) {
        // The infinity norm is the largest pixel difference, so zero means that the two frames are
        // identical.
        EXPECT_EQ(cv::norm(a[i], b[i], cv::NORM_INF), 0.0) << "frame " << i;
    }
}

TEST_F(SampleTool, TruthFileHasAHeaderAndOneRowPerFrame) {
    ASSERT_EQ(run(dir + "/v.mkv --width 160 --height 120 --frames 5 --truth " + dir +
                  "/path.csv --pan 2 --jitter 0 --rotation 0 --quiet")
                  .status,
              0);
    // An explicit --truth path replaces the default one, so no second file may appear beside the
    // clip.
    EXPECT_FALSE(fs::exists(dir + "/v.csv"));
    const std::string text = slurp(dir + "/path.csv");
    EXPECT_EQ(text.substr(0, text.find('\n')), "frame,dx,dy,angle");
    const std::vector<Pose> truth = readTruthCsv(dir + "/path.csv");
    ASSERT_EQ(truth.size(), 5u);
    for (size_t i = 0; i < truth.size(); ++i) {
        // With jitter and rotation off, just the pan is left: 2 pixels per frame, giving 0, 2, 4,
        // 6 and 8 for the five rows.
        EXPECT_DOUBLE_EQ(truth[i].dx, 2.0 * static_cast<double>(i));
        EXPECT_DOUBLE_EQ(truth[i].dy, 0.0);
        EXPECT_DOUBLE_EQ(truth[i].angle, 0.0);
    }
}

class SampleContainer : public SampleTool, public ::testing::WithParamInterface<const char*> {};

TEST_P(SampleContainer, WritesAReadableClipOfTheRequestedSize) {
    const std::string clip = dir + "/clip." + GetParam();
    // Run without --quiet, as the summary line on standard output is part of what is checked.
    const ProgramResult r = run(clip + " --width 192 --height 108 --frames 9");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("9 frames of 192x108"), std::string::npos) << r.out;
    cv::VideoCapture capture(clip);
    ASSERT_TRUE(capture.isOpened());
    int frames = 0;
    cv::Mat bgr;
    // Frames are counted by decoding until the reader gives up, so the count does not rest on what
    // the container's header says.
    while (capture.read(bgr)) {
        EXPECT_EQ(bgr.size(), cv::Size(192, 108));
        ++frames;
    }
    EXPECT_EQ(frames, 9);
    EXPECT_EQ(readTruthCsv(dir + "/clip.csv").size(), 9u);
}

INSTANTIATE_TEST_SUITE_P(Extensions, SampleContainer, ::testing::Values("mp4", "mkv", "avi"));

// A command line the tool must refuse, with the exit status and a piece of the message expected.
struct BadSampleCase {
    const char* name;
    const char* args;  // "@" stands for the temporary folder
    // In the table, 2 goes with a command line that is wrong in itself and 1 with an output
    // location that cannot be used.
    int status;
    const char* message;
};

class SampleRefuses : public SampleTool, public ::testing::WithParamInterface<BadSampleCase> {};

TEST_P(SampleRefuses, NamesTheProblemAndWritesNothing) {
    std::string args = GetParam().args;
    // Each pass replaces the first placeholder left, so a line with two of them, such as
    // truth_is_video, gets the folder in both places.
    for (size_t at = args.find('@'); at != std::string::npos; at = args.find('@')) {
        args.replace(at, 1, dir);
    }
    const ProgramResult r = run(args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // The message is a line of the tool's own (the video library may have spoken before it).
    const size_t found = r.err.find(GetParam().message);
    // Finds the start of the line holding the message. When that is the first line, rfind returns
    // npos, and adding 1 wraps it to 0, the start of the text.
    const size_t lineStart = found == std::string::npos ? 0 : r.err.rfind('\n', found) + 1;
    // The prefix is 20 characters long, counting the colon and the space.
    EXPECT_EQ(r.err.compare(lineStart, 20, "jitterquell-sample: "), 0) << r.err;
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The two captured output files are in the same folder and belong to the test run, so they
        // are not counted.
        files += name != "stdout.txt" && name != "stderr.txt" ? 1 : 0;
    }
    EXPECT_EQ(files, 0u) << "a refused command line must not create files";
}

// The unwritable_folder row sends the clip to /proc but the truth to the temporary folder, so a
// truth file written before the clip's location is found unusable would be caught by the file
// count.
INSTANTIATE_TEST_SUITE_P(
    Table, SampleRefuses,
    ::testing::Values(
        BadSampleCase{"no_output", "--frames 3", 2, "no output file given"},
        BadSampleCase{"unknown_option", "@/x.mkv --wobble 3", 2, "unknown option '--wobble'"},
        BadSampleCase{"not_a_number", "@/x.mkv --frames abc", 2, "'abc' is not a whole number"},
        BadSampleCase{"value_out_of_range", "@/x.mkv --jitter 500", 2,
                      "--jitter: 500 is out of range (0 to 100)"},
        BadSampleCase{"missing_value", "@/x.mkv --seed", 2, "option --seed needs a value"},
        BadSampleCase{"flag_with_value", "@/x.mkv --quiet=no", 2,
                      "option --quiet takes no value, not '=no'"},
        BadSampleCase{"empty_value", "@/x.mkv --truth=", 2, "option --truth: the value is empty"},
        BadSampleCase{"odd_size", "@/x.mkv --width 321", 2, "the frame size must be even"},
        BadSampleCase{"unsupported_type", "@/x.gif", 2, "unsupported video type '.gif'"},
        BadSampleCase{"missing_folder", "@/nowhere/x.mkv", 1, "does not exist"},
        BadSampleCase{"unwritable_folder", "/proc/x.mkv --truth @/x.csv", 1, "cannot be written"},
        BadSampleCase{"truth_is_video", "@/x.mkv --truth @/x.mkv", 2, "would both be"},
        BadSampleCase{"two_outputs", "@/x.mkv @/y.mkv", 2, "unexpected argument"}),
    [](const ::testing::TestParamInfo<BadSampleCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(SampleTool, OutputThatTakesNoBytesIsAFailure) {
    // On Linux /dev/full can be opened, but writes to it fail as if the disk were full. The link
    // gives it a name ending in .mkv, so the tool accepts the type and the failure comes while
    // writing.
    fs::create_symlink("/dev/full", dir + "/full.mkv");
    const ProgramResult r = run(dir + "/full.mkv --width 64 --height 48 --frames 4 --quiet");
    EXPECT_EQ(r.status, 1);
    // The message must give the number of frames that arrived, here none, and not the number
    // rendered.
    EXPECT_NE(r.err.find("only 0 of the 4 frames written"), std::string::npos) << r.err;
}

// Help that was asked for is a success: status 0, with the text on standard output and not among
// the errors. It must also state the sign of the angle, which a reader of the truth file needs.
TEST_F(SampleTool, HelpDescribesTheTruthConvention) {
    const ProgramResult r = run("--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: jitterquell-sample OUT"), std::string::npos);
    EXPECT_NE(r.out.find("positive clockwise"), std::string::npos);
}

}  // namespace

#else

// Stands in for the tests above when the tool's path is not defined, so the run reports a skip and
// its reason instead of silently having no such tests.
TEST(SampleTool, NeedsTheTools) {
    GTEST_SKIP() << "the tools are not built (JQ_BUILD_TOOLS=OFF)";
}

#endif
