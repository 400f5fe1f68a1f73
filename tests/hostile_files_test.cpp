// The command-line tools and the console benchmark against hostile files: empty, cut short,
// random bytes behind a video extension, a valid container without a video stream, a video
// whose picture size or frame rate changes in the middle, odd picture sizes, a name that is
// not UTF-8, a huge console answer, and outputs that cannot be written (a folder that takes no
// new files, a device or a file system that is full). Every run must end on its own with a
// clear message and a fitting status, never by a crash or a sanitizer report, must leave its
// input byte for byte as it was, and whatever output it leaves must be playable; an output
// that would hold no frame at all is removed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <nlohmann/json.hpp>

#include "ProgramRun.h"

namespace fs = std::filesystem;
using qv::testing::inspectVideo;
using qv::testing::sanitizerEnvironment;
using qv::testing::ScratchDir;
using qv::testing::slurp;
using qv::testing::VideoInfo;

namespace {

const std::string kStabiliseTool = JQ_BINARY_DIR "/tools/jitterquell-stabilise";
const std::string kSampleTool = JQ_BINARY_DIR "/tools/jitterquell-sample";
const std::string kBenchmark = JQ_BINARY_DIR "/benchmark/jitterquell-benchmark";

// Exit status of a command that `timeout` stopped because it did not end by itself.
constexpr int kTimedOut = 124;

uint64_t hashFile(const std::string& path) {
    const std::string bytes = slurp(path);
    uint64_t h = 1469598103934665603ull;
    for (const char c : bytes) {
        h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    }
    return h;
}

struct Result {
    int status;  // exit status; 128 + n for a death by signal n, as the shell reports it
    std::string out;
    std::string err;
};

// A picture that moves a little from frame to frame.
cv::Mat picture(int width, int height, int frame) {
    cv::Mat m(height, width, CV_8UC3, cv::Scalar(40, 90, 160));
    cv::RNG rng(7);
    for (int i = 0; i < 12; ++i) {
        const cv::Point p(rng.uniform(0, width) + frame, rng.uniform(0, height) + frame / 2);
        cv::circle(m, p, rng.uniform(3, 9),
                   cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), -1);
    }
    return m;
}

int codecFor(const std::string& path) {
    const std::string ext = fs::path(path).extension().string();
    if (ext == ".mkv") {
        return cv::VideoWriter::fourcc('F', 'F', 'V', '1');
    }
    if (ext == ".avi") {
        return cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    }
    return cv::VideoWriter::fourcc('m', 'p', '4', 'v');
}

// A valid video of `frames` frames, written here without the tools.
void writeVideo(const std::string& path, int frames, int width = 96, int height = 72) {
    cv::VideoWriter writer;
    ASSERT_TRUE(writer.open(path, cv::CAP_FFMPEG, codecFor(path), 25.0, cv::Size(width, height)))
        << path;
    for (int i = 0; i < frames; ++i) {
        writer.write(picture(width, height, i));
    }
    writer.release();
}

// A video of random pixels, which no codec can make small.
void writeNoise(const std::string& path, int frames, int width, int height) {
    cv::VideoWriter writer;
    ASSERT_TRUE(writer.open(path, cv::CAP_FFMPEG, codecFor(path), 25.0, cv::Size(width, height)))
        << path;
    cv::RNG rng(5);
    cv::Mat m(height, width, CV_8UC3);
    for (int i = 0; i < frames; ++i) {
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
        writer.write(m);
    }
    writer.release();
}

// A valid MP4 file with a movie header and no track at all.
void writeMp4WithoutTracks(const std::string& path) {
    std::string bytes;
    auto u32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
        }
    };
    auto tag = [&](const char* t) { bytes.append(t, 4); };
    u32(24);
    tag("ftyp");
    tag("isom");
    u32(0x200);
    tag("isom");
    tag("mp41");
    u32(8 + 108);
    tag("moov");
    u32(108);
    tag("mvhd");
    u32(0);                       // version and flags
    u32(0);                       // creation time
    u32(0);                       // modification time
    u32(1000);                    // time scale
    u32(0);                       // duration
    u32(0x10000);                 // rate 1.0
    bytes.append("\x01\x00", 2);  // volume 1.0
    bytes.append(10, '\0');       // reserved
    for (const uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) {
        u32(v);  // unity matrix
    }
    bytes.append(24, '\0');  // pre-defined
    u32(1);                  // next track id
    std::ofstream(path, std::ios::binary) << bytes;
}

// Motion JPEG as a plain run of JPEG pictures, the first four 64 x 48 and the rest 80 x 60.
void writeSizeChangingVideo(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 8; ++i) {
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(cv::imencode(".jpg", i < 4 ? picture(64, 48, i) : picture(80, 60, i), jpeg));
        out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<long>(jpeg.size()));
    }
}

bool sanitizerSpoke(const std::string& err) {
    return err.find("AddressSanitizer") != std::string::npos ||
           err.find("LeakSanitizer") != std::string::npos ||
           err.find("ThreadSanitizer") != std::string::npos ||
           err.find("runtime error:") != std::string::npos;
}

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.empty()) << "no temporary folder"; }

    // Runs `command` in the temporary folder with `input` on standard input, stopped after
    // `seconds` if it has not ended by then.
    Result shell(const std::string& command, int seconds, const std::string& input = "") {
        const std::string in = dir + "/.stdin";
        const std::string out = dir + "/.stdout";
        const std::string err = dir + "/.stderr";
        std::ofstream(in) << input;
        const std::string env = sanitizerEnvironment();
        const std::string cmd = "cd '" + dir + "' && " + env + "timeout -k 5 " +
                                std::to_string(seconds) + " " + command + " <" + in + " >" + out +
                                " 2>" + err;
        const int raw = std::system(cmd.c_str());
        Result r{WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw), slurp(out), slurp(err)};
        EXPECT_FALSE(sanitizerSpoke(r.err)) << r.err;
        return r;
    }

    Result stabilise(const std::string& args) {
        return shell(kStabiliseTool + " --quiet " + args, 120);
    }

    bool haveTools() { return fs::exists(kStabiliseTool) && fs::exists(kSampleTool); }

    // Runs ffmpeg in the temporary folder with `args` (a test file made the way users make
    // them); its exit status.
    int ffmpeg(const std::string& args) {
        const Result r = shell("ffmpeg -nostdin -v error -y " + args, 120);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        return r.status;
    }

    ScratchDir scratch{"jq-hostile"};
    const std::string dir = scratch.path();
};

// A death by a signal, a hang or a sanitizer report is never an answer to a bad file.
void expectCleanFailure(const Result& r, const std::string& message) {
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_LT(r.status, 126) << "ended by a signal or a time-out: " << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

// Inputs that hold no readable video: the tool names the problem and writes nothing.
struct UnreadableInput {
    const char* name;
    const char* file;
    void (*make)(const std::string& path);
    const char* message;
};

void PrintTo(const UnreadableInput& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableInputs : public HostileFiles,
                         public ::testing::WithParamInterface<UnreadableInput> {};

TEST_P(UnreadableInputs, StabiliseToolNamesTheProblemAndWritesNothing) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const UnreadableInput& c = GetParam();
    const std::string in = dir + "/" + c.file;
    c.make(in);
    const uint64_t before = hashFile(in);
    const Result r = stabilise(in + " " + dir + "/out.mkv --report " + dir + "/r.json");
    expectCleanFailure(r, c.message);
    EXPECT_NE(r.err.find(c.file), std::string::npos) << "the message names the input: " << r.err;
    EXPECT_FALSE(fs::exists(dir + "/out.mkv"));
    EXPECT_FALSE(fs::exists(dir + "/r.json"));
    EXPECT_EQ(hashFile(in), before);
}

void randomBytes(const std::string& path) {
    cv::RNG rng(31337);
    std::string bytes(20000, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(rng.uniform(0, 256));
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableInputs,
    ::testing::Values(UnreadableInput{"empty_mp4", "empty.mp4",
                                      [](const std::string& p) { std::ofstream{p}; }, "is empty"},
                      UnreadableInput{"random_bytes_mp4", "noise.mp4", randomBytes,
                                      "is not a video that can be read"},
                      UnreadableInput{"random_bytes_mkv", "noise.mkv", randomBytes,
                                      "is not a video that can be read"},
                      UnreadableInput{"random_bytes_avi", "noise.avi", randomBytes,
                                      "is not a video that can be read"},
                      UnreadableInput{"container_without_video", "tracks.mp4",
                                      writeMp4WithoutTracks, "is not a video that can be read"},
                      UnreadableInput{"mp4_without_its_index", "cut.mp4",
                                      [](const std::string& p) {
                                          writeVideo(p + ".full.mp4", 12);
                                          const std::string bytes = slurp(p + ".full.mp4");
                                          std::ofstream(p, std::ios::binary)
                                              << bytes.substr(0, bytes.size() / 2);
                                      },
                                      "is not a video that can be read"},
                      UnreadableInput{"header_only_mkv", "head.mkv",
                                      [](const std::string& p) {
                                          writeVideo(p + ".full.mkv", 12);
                                          const std::string bytes = slurp(p + ".full.mkv");
                                          std::ofstream(p, std::ios::binary)
                                              << bytes.substr(0, 300);
                                      },
                                      "is not a video that can be read"},
                      UnreadableInput{"mkv_cut_inside_its_first_frame", "first.mkv",
                                      [](const std::string& p) {
                                          writeVideo(p + ".full.mkv", 12);
                                          const std::string bytes = slurp(p + ".full.mkv");
                                          std::ofstream(p, std::ios::binary)
                                              << bytes.substr(0, 2000);
                                      },
                                      "holds no frames"}),
    [](const ::testing::TestParamInfo<UnreadableInput>& info) { return info.param.name; });

// Inputs cut short in the middle of their frames: the run stops with status 1 and says how
// far it got, and what it wrote is a playable video of exactly those frames.
class CutShortInputs : public HostileFiles,
                       public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

TEST_P(CutShortInputs, KeepThePlayableStart) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const std::string ext = std::get<0>(GetParam());
    const int percent = std::get<1>(GetParam());
    const std::string full = dir + "/full" + ext;
    writeVideo(full, 24);
    const std::string bytes = slurp(full);
    const std::string in = dir + "/cut" + ext;
    std::ofstream(in, std::ios::binary) << bytes.substr(0, bytes.size() * percent / 100);
    const uint64_t before = hashFile(in);

    const Result r = stabilise(in + " " + dir + "/out.mkv");
    EXPECT_EQ(hashFile(in), before);
    EXPECT_LT(r.status, 126) << r.err;
    // "... holds the N frames ..." names how many frames the output got.
    const std::string key = "holds the ";
    const size_t at = r.err.find(key);
    // The MKV's duration and the AVI's frame count in its header show the cut.
    ASSERT_EQ(r.status, 1) << r.err;
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the input stopped at frame "), std::string::npos) << r.err;
    const int written = std::atoi(r.err.c_str() + at + key.size());
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 24);
    const VideoInfo out = inspectVideo(dir + "/out.mkv", cv::CAP_FFMPEG);
    EXPECT_TRUE(out.opened);
    EXPECT_EQ(out.frames, written);
    EXPECT_EQ(out.size, cv::Size(96, 72));
}

INSTANTIATE_TEST_SUITE_P(Containers, CutShortInputs,
                         ::testing::Combine(::testing::Values(".mkv", ".avi"),
                                            ::testing::Values(40, 85)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) + 1) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_percent";
                         });

// OpenCV's capture keeps the first picture size for the whole stream; the decoder's own
// account of each frame stops the run at the first frame of the new size, naming both sizes,
// and the output holds the frames before it.
TEST_F(HostileFiles, PictureSizeChangingMidStreamStopsAtTheChange) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const std::string in = dir + "/sizes.mjpeg";
    writeSizeChangingVideo(in);
    const uint64_t before = hashFile(in);
    // Live, the frames before the change are written and kept.
    Result r = stabilise(in + " " + dir + "/out.mkv --lookahead 0");
    EXPECT_EQ(hashFile(in), before);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("frame 4 is 80x60, unlike the first frame's 64x48; '" + dir +
                         "/out.mkv' holds the 4 frames before it"),
              std::string::npos)
        << r.err;
    const VideoInfo out = inspectVideo(dir + "/out.mkv", cv::CAP_FFMPEG);
    EXPECT_TRUE(out.opened);
    EXPECT_EQ(out.size, cv::Size(64, 48));
    EXPECT_EQ(out.frames, 4);
    // With the whole-clip look-ahead the measuring pass stops before any frame is written.
    r = stabilise(in + " " + dir + "/two.mkv");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("frame 4 is 80x60, unlike the first frame's 64x48; '" + dir +
                         "/two.mkv' held no frame and was removed"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir + "/two.mkv"));
    EXPECT_EQ(hashFile(in), before);
}

// Streams joined from segments of two picture sizes, in both orders: transport streams
// joined byte for byte (as cat joins them) and an MKV made by ffmpeg's concat demuxer. Each
// segment has 20 frames (a frame may be lost where they meet); the run stops at the first
// frame of the second size, keeping the frames before it in a live run.
struct JoinedSizes {
    const char* name;
    const char* extension;
    bool withCat;  // joined byte for byte, else by the concat demuxer
    int firstW, firstH, secondW, secondH;
};

void PrintTo(const JoinedSizes& c, std::ostream* os) {
    *os << c.name;
}

class SizeChangingStreams : public HostileFiles,
                            public ::testing::WithParamInterface<JoinedSizes> {};

TEST_P(SizeChangingStreams, StopAtTheChangeNamingBothSizes) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const JoinedSizes& c = GetParam();
    const std::string ext = c.extension;
    for (int k = 0; k < 2; ++k) {
        const std::string size = std::to_string(k == 0 ? c.firstW : c.secondW) + "x" +
                                 std::to_string(k == 0 ? c.firstH : c.secondH);
        ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=" + size +
                         ":rate=25 -frames:v 20 -c:v "
                         "mpeg2video part" +
                         std::to_string(k) + ext),
                  0);
    }
    const std::string in = dir + "/joined" + ext;
    if (c.withCat) {
        std::ofstream(in, std::ios::binary)
            << slurp(dir + "/part0" + ext) + slurp(dir + "/part1" + ext);
    } else {
        std::ofstream(dir + "/list.txt")
            << "file 'part0" << ext << "'\nfile 'part1" << ext << "'\n";
        ASSERT_EQ(ffmpeg("-f concat -i list.txt -c copy joined" + ext), 0);
    }
    const uint64_t before = hashFile(in);
    Result r = stabilise(in + " " + dir + "/out.mkv --lookahead 0");
    EXPECT_EQ(hashFile(in), before);
    ASSERT_EQ(r.status, 1) << r.err;
    const std::string first = std::to_string(c.firstW) + "x" + std::to_string(c.firstH);
    const std::string second = std::to_string(c.secondW) + "x" + std::to_string(c.secondH);
    const std::string key = "is " + second + ", unlike the first frame's " + first + "; '" + dir +
                            "/out.mkv' holds the ";
    const size_t at = r.err.find(key);
    ASSERT_NE(at, std::string::npos) << r.err;
    const int written = std::atoi(r.err.c_str() + at + key.size());
    EXPECT_GE(written, 18);
    EXPECT_LE(written, 20);
    EXPECT_NE(r.err.find("frame " + std::to_string(written) + " is " + second), std::string::npos)
        << r.err;
    const VideoInfo out = inspectVideo(dir + "/out.mkv", cv::CAP_FFMPEG);
    EXPECT_EQ(out.frames, written);
    EXPECT_EQ(out.size, cv::Size(c.firstW, c.firstH));

    // The whole-clip look-ahead stops in its measuring pass, before any frame is written.
    r = stabilise(in + " " + dir + "/two.mkv");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("frame " + std::to_string(written) + " is " + second +
                         ", unlike the first frame's " + first + "; '" + dir +
                         "/two.mkv' held no frame and was removed"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir + "/two.mkv"));
    EXPECT_EQ(hashFile(in), before);
}

INSTANTIATE_TEST_SUITE_P(
    Joined, SizeChangingStreams,
    ::testing::Values(JoinedSizes{"ts_small_then_large", ".ts", true, 96, 72, 128, 96},
                      JoinedSizes{"ts_large_then_small", ".ts", true, 128, 96, 96, 72},
                      JoinedSizes{"mkv_small_then_large", ".mkv", false, 96, 72, 128, 96},
                      JoinedSizes{"mkv_large_then_small", ".mkv", false, 128, 96, 96, 72}),
    [](const ::testing::TestParamInfo<JoinedSizes>& info) { return info.param.name; });

// A complete file whose frame rate drops part-way: OpenCV estimates 118 frames from its
// duration times its first rate, yet the 60 frames it holds are the whole stream.
TEST_F(HostileFiles, VariableFrameRateFileIsStabilisedWhole) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=96x72:rate=30 -frames:v 30 -c:v ffv1 fast.mkv"), 0);
    ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=96x72:rate=10 -frames:v 30 -c:v ffv1 slow.mkv"), 0);
    std::ofstream(dir + "/list.txt") << "file 'fast.mkv'\nfile 'slow.mkv'\n";
    ASSERT_EQ(ffmpeg("-f concat -i list.txt -c copy vfr.mkv"), 0);
    const Result r = stabilise(dir + "/vfr.mkv " + dir + "/out.mkv --report " + dir + "/r.json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("stopped"), std::string::npos) << r.err;
    EXPECT_EQ(inspectVideo(dir + "/out.mkv", cv::CAP_FFMPEG).frames, 60);
    const nlohmann::json report = nlohmann::json::parse(slurp(dir + "/r.json"));
    EXPECT_EQ(report["frames"], 60);
    EXPECT_TRUE(report["stopped"].is_null()) << report;
}

// A folder that takes no new files: root writes through permission bits, so for root the
// folder is /proc, which refuses file creation to everyone.
std::string readOnlyFolder(const std::string& dir) {
    if (geteuid() == 0) {
        return "/proc";
    }
    const std::string folder = dir + "/read-only";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return folder;
}

TEST_F(HostileFiles, StabiliseToolRefusesAReadOnlyOutputFolderBeforeReading) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const std::string in = dir + "/in.mkv";
    writeVideo(in, 6);
    const uint64_t before = hashFile(in);
    const std::string folder = readOnlyFolder(dir);
    for (const std::string& args :
         {in + " " + folder + "/jq-hostile-out.mkv",
          in + " " + dir + "/out.mkv --report " + folder + "/jq-hostile-report.json"}) {
        const Result r = stabilise(args);
        expectCleanFailure(r, "cannot be written");
        EXPECT_NE(r.err.find(folder), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir + "/out.mkv")) << "nothing is written when one output fails";
    }
    EXPECT_FALSE(fs::exists(folder + "/jq-hostile-out.mkv"));
    EXPECT_EQ(hashFile(in), before);
}

TEST_F(HostileFiles, SampleToolRefusesAReadOnlyOutputFolder) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const std::string folder = readOnlyFolder(dir);
    const Result r =
        shell(kSampleTool + " " + folder + "/jq-hostile-clip.mkv --frames 4 --quiet", 60);
    expectCleanFailure(r, "cannot be written");
    EXPECT_FALSE(fs::exists(folder + "/jq-hostile-clip.mkv"));
}

// Outputs that accept the file but not its bytes: a device that is always full, and a file
// system that fills up during the run. Neither tool may then report success, and what reached
// the disk before it filled up must still play.
TEST_F(HostileFiles, ToolsReportAnOutputThatCannotTakeTheVideo) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const std::string in = dir + "/in.mkv";
    writeVideo(in, 6);
    const uint64_t before = hashFile(in);
    fs::create_symlink("/dev/full", dir + "/full.mkv");
    Result r = stabilise(in + " " + dir + "/full.mkv");
    expectCleanFailure(r, "full.mkv");
    r = shell(kSampleTool + " " + dir + "/full.mkv --frames 4 --width 64 --height 48 --quiet", 60);
    expectCleanFailure(r, "full.mkv");
    EXPECT_EQ(hashFile(in), before);

    // A small file system of its own, mounted in a private mount namespace, where root may.
    if (geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace for a full file system";
    }
    writeNoise(dir + "/big.mkv", 10, 320, 240);  // about 2 MB even in a lossless codec
    fs::create_directory(dir + "/small");
    r = shell("unshare -m sh -c \"mount -t tmpfs -o size=600k tmpfs small && " + kStabiliseTool +
                  " --quiet big.mkv small/out.mkv; status=\\$?; cp small/out.mkv partial.mkv; "
                  "exit \\$status\"",
              120);
    expectCleanFailure(r, "out.mkv");
    const VideoInfo partial = inspectVideo(dir + "/partial.mkv", cv::CAP_FFMPEG);
    EXPECT_TRUE(partial.opened);
    EXPECT_GT(partial.frames, 0);
}

// The console benchmark reads test.mp4 from its working folder.
class HostileBenchmarkInputs : public HostileFiles,
                               public ::testing::WithParamInterface<UnreadableInput> {};

TEST_P(HostileBenchmarkInputs, SaysItCannotOpenTheFileAndEnds) {
    if (!fs::exists(kBenchmark)) {
        GTEST_SKIP() << "the benchmark is not built";
    }
    const std::string in = dir + "/test.mp4";
    GetParam().make(in);
    const uint64_t before = hashFile(in);
    const Result r = shell(kBenchmark, 60, "0\n64\n48\n1\nn\n");
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("Can't open test.mp4. Put file in folder"), std::string::npos) << r.out;
    EXPECT_EQ(hashFile(in), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileBenchmarkInputs,
    ::testing::Values(UnreadableInput{"empty", "", [](const std::string& p) { std::ofstream{p}; },
                                      ""},
                      UnreadableInput{"random_bytes", "", randomBytes, ""},
                      UnreadableInput{"container_without_video", "", writeMp4WithoutTracks, ""},
                      UnreadableInput{"mp4_without_its_index", "",
                                      [](const std::string& p) {
                                          writeVideo(p + ".full.mp4", 12);
                                          const std::string bytes = slurp(p + ".full.mp4");
                                          std::ofstream(p, std::ios::binary)
                                              << bytes.substr(0, bytes.size() / 2);
                                      },
                                      ""}),
    [](const ::testing::TestParamInfo<UnreadableInput>& info) { return info.param.name; });

// Files that open but end early or change their picture size: the benchmark goes on timing
// frames (it only ends through Esc) or stops with a message, and never crashes.
struct PlayableHostile {
    const char* name;
    void (*make)(const std::string& path);
};

void PrintTo(const PlayableHostile& c, std::ostream* os) {
    *os << c.name;
}

class HostileBenchmarkVideos : public HostileFiles,
                               public ::testing::WithParamInterface<PlayableHostile> {};

TEST_P(HostileBenchmarkVideos, KeepTimingFramesOrEndWithAMessage) {
    if (!fs::exists(kBenchmark)) {
        GTEST_SKIP() << "the benchmark is not built";
    }
    const std::string in = dir + "/test.mp4";
    GetParam().make(in);
    const uint64_t before = hashFile(in);
    const Result r = shell(kBenchmark, 5, "0\n64\n48\n1\nn\n");
    EXPECT_EQ(hashFile(in), before);
    EXPECT_NE(r.out.find("64x48 : "), std::string::npos) << "no frame was timed:\n" << r.out;
    EXPECT_EQ(r.out.find("Stabilisation not calculated"), std::string::npos);
    if (r.status != kTimedOut) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_FALSE(r.err.empty()) << "ended without saying why";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileBenchmarkVideos,
    ::testing::Values(PlayableHostile{"mkv_cut_short",
                                      [](const std::string& p) {
                                          writeVideo(p + ".full.mkv", 24);
                                          const std::string bytes = slurp(p + ".full.mkv");
                                          std::ofstream(p, std::ios::binary)
                                              << bytes.substr(0, bytes.size() * 6 / 10);
                                      }},
                      PlayableHostile{"picture_size_changing",
                                      [](const std::string& p) { writeSizeChangingVideo(p); }}),
    [](const ::testing::TestParamInfo<PlayableHostile>& info) { return info.param.name; });

// A run that fails before its outputs hold a single frame leaves no video behind, and says
// so; a link the user named as the output is left alone.
TEST_F(HostileFiles, FailureBeforeTheFirstFrameLeavesNoVideo) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    // The stabiliser refuses a 6 x 6 picture at scale 8: nothing to measure on.
    ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=6x6:rate=25 -frames:v 5 -c:v ffv1 tiny.mkv"), 0);
    Result r =
        stabilise(dir + "/tiny.mkv " + dir + "/out.mkv --scale 8 --compare " + dir + "/side.avi");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the stabiliser refused frame 0; '" + dir +
                         "/out.mkv' held no frame and was removed"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("'" + dir + "/side.avi' held no frame and was removed"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir + "/out.mkv"));
    EXPECT_FALSE(fs::exists(dir + "/side.avi"));

    // A device that takes no bytes, named through a link: the link stays.
    writeVideo(dir + "/in.mkv", 6);
    fs::create_symlink("/dev/full", dir + "/full.mkv");
    r = stabilise(dir + "/in.mkv " + dir + "/full.mkv");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir + "/full.mkv")));

    // A file system too small for the first frame, where root may mount one.
    if (geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace for a full file system";
    }
    writeNoise(dir + "/big.mkv", 4, 320, 240);
    fs::create_directory(dir + "/small");
    r = shell("unshare -m sh -c \"mount -t tmpfs -o size=16k tmpfs small && " + kStabiliseTool +
                  " --quiet big.mkv small/out.mkv; status=\\$?; ls small >listing.txt; "
                  "exit \\$status\"",
              120);
    expectCleanFailure(r, "held no frame and was removed");
    EXPECT_EQ(slurp(dir + "/listing.txt"), "");
}

// Odd picture sizes are kept where the codec allows them (FFV1, Motion JPEG); H.264 in 4:2:0
// needs even sizes, so the last column and row are cropped, and the summary and the report
// say so.
struct OddSize {
    const char* extension;
    int width;
    int height;
    bool cropped;
};

void PrintTo(const OddSize& c, std::ostream* os) {
    *os << c.extension;
}

class OddSizes : public HostileFiles, public ::testing::WithParamInterface<OddSize> {};

TEST_P(OddSizes, AreKeptOrTheCropIsNamed) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const OddSize& c = GetParam();
    ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=641x479:rate=25 -frames:v 4 -c:v ffv1 in.mkv"), 0);
    const std::string out = dir + "/out" + c.extension;
    const Result r = shell(kStabiliseTool + " " + dir + "/in.mkv " + out + " --report " + dir +
                               "/r.json --compare " + dir + "/side" + c.extension,
                           120);
    ASSERT_EQ(r.status, 0) << r.err;
    const VideoInfo info = inspectVideo(out, cv::CAP_FFMPEG);
    EXPECT_EQ(info.frames, 4);
    EXPECT_EQ(info.size, cv::Size(c.width, c.height));
    EXPECT_EQ(inspectVideo(dir + "/side" + c.extension, cv::CAP_FFMPEG).size,
              cv::Size(2 * 641, c.height));
    const nlohmann::json report = nlohmann::json::parse(slurp(dir + "/r.json"));
    EXPECT_EQ(report["width"], 641);
    EXPECT_EQ(report["height"], 479);
    EXPECT_EQ(report["output_width"], c.width);
    EXPECT_EQ(report["output_height"], c.height);
    const std::string note = "cropped to 640x478";
    EXPECT_EQ(r.out.find(note) != std::string::npos, c.cropped) << r.out;
    EXPECT_EQ(report["output_note"].is_string() &&
                  report["output_note"].get<std::string>().find(note) != std::string::npos,
              c.cropped)
        << report;
}

INSTANTIATE_TEST_SUITE_P(Containers, OddSizes,
                         ::testing::Values(OddSize{".mkv", 641, 479, false},
                                           OddSize{".avi", 641, 479, false},
                                           OddSize{".mp4", 640, 478, true}),
                         [](const auto& info) { return std::string(info.param.extension + 1); });

// Without ffprobe and ffmpeg on the PATH the run still works as far as OpenCV takes it, and
// says what it cannot see or keep.
TEST_F(HostileFiles, WithoutFfmpegTheRunSaysWhatItCannotDo) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    ASSERT_EQ(ffmpeg("-f lavfi -i testsrc=size=641x479:rate=25 -frames:v 3 -c:v ffv1 in.mkv"), 0);
    const Result r = shell(
        "env PATH=/nonexistent " + kStabiliseTool + " " + dir + "/in.mkv " + dir + "/out.mkv", 120);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("a change of picture size or a cut-short input goes unnoticed"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("ffmpeg cannot be run"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cropped to 640x478"), std::string::npos) << r.out;
    const VideoInfo out = inspectVideo(dir + "/out.mkv", cv::CAP_FFMPEG);
    EXPECT_EQ(out.frames, 3);
    EXPECT_EQ(out.size, cv::Size(640, 478));
}

// A file name that is not UTF-8 still gives a report that is valid JSON; the bytes that are
// not UTF-8 read as U+FFFD.
TEST_F(HostileFiles, ReportOfANameThatIsNotUtf8IsValidJson) {
    if (!haveTools()) {
        GTEST_SKIP() << "the tools are not built";
    }
    const std::string in = dir + "/in\xff\xfe\"\\.mkv";
    writeVideo(in, 4);
    const std::string quoted = "'" + dir + "/in\xff\xfe\"\\.mkv'";
    const Result r = stabilise(quoted + " " + dir + "/out.mkv --report " + dir + "/r.json");
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json report;
    ASSERT_NO_THROW(report = nlohmann::json::parse(slurp(dir + "/r.json")))
        << slurp(dir + "/r.json");
    EXPECT_EQ(report["input"], dir + "/in\uFFFD\uFFFD\"\\.mkv");
    EXPECT_EQ(report["frames"], 4);
}

// The console benchmark refuses an answer by quoting at most its first 40 characters.
TEST_F(HostileFiles, BenchmarkQuotesOnlyTheStartOfAHugeAnswer) {
    if (!fs::exists(kBenchmark)) {
        GTEST_SKIP() << "the benchmark is not built";
    }
    writeVideo(dir + "/test.mp4", 4);
    const std::string word(200000, '7');
    const Result r = shell(kBenchmark, 60, "0\n" + word + "x\n48\n1\nn\n");
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 300);
    EXPECT_NE(r.err.find("Invalid frame width \"" + word.substr(0, 40) +
                         "\"... (200001 characters): expected a positive whole number"),
              std::string::npos)
        << r.err.substr(0, 300);
    EXPECT_LT(r.err.size(), 400u);
}

}  // namespace
