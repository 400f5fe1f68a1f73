// Runs the real benchmark program in a temporary working directory with piped standard input,
// output and error, and checks its dialogue, timing lines, exit statuses and windows. Every
// wait has a deadline and every child still running at the end of a test is killed, so no
// test can hang on an endless frame loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// Generous: a sanitizer build starts the program, its codecs and its windows slowly.
constexpr auto deadline = 60s;

const std::string banner =
    "##########################################\n"
    "#                                        #\n"
    "# JitterquellOpenCv v" JQ_PROJECT_VERSION
    " benchmark YUV #\n"
    "#                                        #\n"
    "##########################################\n"
    "\n";

const char* const prompts[5] = {
    "Set algorithm type (0-2D FFT, 1-2D, 2-3D): ", "Set frame width: ", "Set frame height: ",
    "Set scale factor (1, 2, 3, 4): ", "Display video (y/n) ?: "};

std::string allPrompts(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += prompts[i];
    }
    return text;
}

// A child process with its standard streams piped to the test. The destructor kills it
// (by its own process id) if it is still running.
class Child {
public:
    struct Options {
        fs::path workDir{"."};
        std::vector<std::pair<std::string, std::string>> env;  // added or replaced
        std::vector<std::string> unsetEnv;
        rlim_t addressSpaceLimit{0};  // bytes; 0 keeps the inherited limit
    };

    Child(const std::vector<std::string>& argv, const Options& options) {
        int in[2];
        int out[2];
        int err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
                close(fd);
            }
            if (chdir(options.workDir.c_str()) != 0) {
                _exit(120);
            }
            for (const auto& name : options.unsetEnv) {
                unsetenv(name.c_str());
            }
            for (const auto& [name, value] : options.env) {
                setenv(name.c_str(), value.c_str(), 1);
            }
            if (options.addressSpaceLimit != 0) {
                const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
                setrlimit(RLIMIT_AS, &limit);
            }
            std::vector<char*> args;
            for (const auto& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input_ = in[1];
        output_ = out[0];
        error_ = err[0];
        fcntl(output_, F_SETFL, O_NONBLOCK);
        fcntl(error_, F_SETFL, O_NONBLOCK);
    }

    ~Child() {
        kill();
        for (int fd : {input_, output_, error_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void write(const std::string& text) {
        const char* p = text.data();
        size_t left = text.size();
        while (left > 0 && input_ >= 0) {
            const ssize_t n = ::write(input_, p, left);
            if (n <= 0) {
                return;  // the child has closed its input (it may have exited already)
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }

    void closeInput() {
        if (input_ >= 0) {
            close(input_);
            input_ = -1;
        }
    }

    // Reads output until done(stdout) holds or the time runs out; true when it held.
    bool waitForOutput(const std::function<bool(const std::string&)>& done,
                       Clock::duration timeout = deadline) {
        const auto end = Clock::now() + timeout;
        while (!done(out_)) {
            if (Clock::now() >= end || !pump(50)) {
                return done(out_);
            }
        }
        return true;
    }

    // Waits for the child to end, reading its output meanwhile. The exit status, 128 plus the
    // signal number when a signal ended it, or nothing when it still runs at the deadline.
    std::optional<int> waitExit(Clock::duration timeout = deadline) {
        const auto end = Clock::now() + timeout;
        while (status_ < 0) {
            int raw = 0;
            const pid_t done = waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (Clock::now() >= end) {
                return std::nullopt;
            }
            if (!pump(20)) {
                std::this_thread::sleep_for(20ms);
            }
        }
        while (pump(100)) {
        }
        return status_;
    }

    // True while the child has not ended.
    bool running() {
        if (status_ >= 0 || pid_ <= 0) {
            return false;
        }
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return false;
        }
        return true;
    }

    // Asks the child to end (an X server then removes its socket and lock), and forces it
    // when it does not within a few seconds.
    void kill() {
        if (running()) {
            ::kill(pid_, SIGTERM);
            if (!waitExit(5s)) {
                ::kill(pid_, SIGKILL);
                waitExit(10s);
            }
        }
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Waits up to timeoutMs for output and appends it; false when both pipes are at their end.
    bool pump(int timeoutMs) {
        pollfd fds[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
        if (output_ < 0 && error_ < 0) {
            return false;
        }
        if (poll(fds, 2, timeoutMs) <= 0) {
            return true;
        }
        drain(output_, out_);
        drain(error_, err_);
        return output_ >= 0 || error_ >= 0;
    }

    static void drain(int& fd, std::string& text) {
        if (fd < 0) {
            return;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fd);
                fd = -1;
            }
            return;
        }
    }

    pid_t pid_{-1};
    int input_{-1};
    int output_{-1};
    int error_{-1};
    int status_{-1};
    std::string out_;
    std::string err_;
};

// The size part ("640x480") of a timing line such as "640x480 : 2315 mks", or nothing when
// the line is not one.
std::optional<std::string> timedSize(const std::string& line) {
    const auto digits = [](const std::string& text) {
        return !text.empty() &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const size_t x = line.find('x');
    const size_t colon = line.find(" : ");
    const std::string suffix = " mks";
    if (x == std::string::npos || colon == std::string::npos || colon < x ||
        line.size() < colon + 3 + suffix.size() ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string width = line.substr(0, x);
    const std::string height = line.substr(x + 1, colon - x - 1);
    const std::string time = line.substr(colon + 3, line.size() - suffix.size() - colon - 3);
    if (!digits(width) || !digits(height) || !digits(time)) {
        return std::nullopt;
    }
    return line.substr(0, colon);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

size_t countTimingLines(const std::string& text) {
    const auto all = lines(text);
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [](const std::string& l) { return timedSize(l).has_value(); }));
}

// Writes a short clip whose content moves from frame to frame, and reads it back to make sure
// this OpenCV can decode what it wrote.
void writeVideo(const fs::path& path, int frames, int width = 64, int height = 48) {
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 10.0,
                           cv::Size(width, height));
    ASSERT_TRUE(writer.isOpened()) << "this OpenCV cannot write mp4v into " << path;
    cv::RNG rng(12345);
    for (int i = 0; i < frames; ++i) {
        cv::Mat picture(height, width, CV_8UC3);
        rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
        cv::rectangle(picture, cv::Rect(4 + 2 * i, 6 + i, 16, 12), cv::Scalar(255, 255, 255),
                      cv::FILLED);
        writer << picture;
    }
    writer.release();

    cv::VideoCapture reader(path.string(), cv::CAP_ANY);
    ASSERT_TRUE(reader.isOpened()) << "this OpenCV cannot read back " << path;
    int decoded = 0;
    cv::Mat picture;
    while (reader.read(picture) && !picture.empty()) {
        ASSERT_EQ(picture.cols, width);
        ASSERT_EQ(picture.rows, height);
        ++decoded;
    }
    ASSERT_EQ(decoded, frames) << "frames read back from " << path;
}

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    std::string dirs(path);
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

class BenchmarkProgram : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef JQ_BENCHMARK_PROGRAM
        GTEST_SKIP() << "the benchmark program is not part of this build";
#else
        signal(SIGPIPE, SIG_IGN);  // writing to a child that has ended must not end the test
        char pattern[] = "/tmp/jq_benchmark_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
#endif
    }

    void TearDown() override {
        if (!dir.empty()) {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    }

    std::unique_ptr<Child> start(Child::Options options = {}) {
        options.workDir = dir;
        if (addressSanitizer) {
            // Third-party back ends leak at exit; their suppressions only match full stacks.
            const auto extend = [](const char* name, const std::string& extra) {
                const char* value = std::getenv(name);
                return std::make_pair(std::string(name), (value != nullptr && *value != '\0')
                                                             ? std::string(value) + ":" + extra
                                                             : extra);
            };
            options.env.push_back(extend("ASAN_OPTIONS", "fast_unwind_on_malloc=0"));
            options.env.push_back(extend("LSAN_OPTIONS", "suppressions=" JQ_SOURCE_DIR
                                                         "/tests/benchmark_program.lsan.supp"));
        }
#ifdef JQ_BENCHMARK_PROGRAM
        return std::make_unique<Child>(std::vector<std::string>{JQ_BENCHMARK_PROGRAM}, options);
#else
        return nullptr;
#endif
    }

    // The text that follows the banner and the five prompts, up to the end of the output.
    static std::string afterDialogue(const std::string& out) {
        const std::string head = banner + allPrompts(5);
        return out.compare(0, head.size(), head) == 0 ? out.substr(head.size()) : out;
    }

    fs::path dir;
};

// Without a readable test.mp4 the program prints the banner and one message, asks nothing
// and ends with -1, which the shell sees as 255.
struct UnopenableCase {
    const char* name;
    void (*prepare)(const fs::path& dir);
};

class BenchmarkCannotOpen : public BenchmarkProgram,
                            public ::testing::WithParamInterface<UnopenableCase> {};

TEST_P(BenchmarkCannotOpen, PrintsBannerAndMessageAndExits255) {
    GetParam().prepare(dir);
    auto child = start();
    child->write("0\n640\n480\n1\nn\n");
    child->closeInput();
    const auto status = child->waitExit();
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << child->out();
    EXPECT_EQ(*status, 255);
    EXPECT_EQ(child->out(), banner + "Can't open test.mp4. Put file in folder\n");
}

INSTANTIATE_TEST_SUITE_P(Table, BenchmarkCannotOpen,
                         ::testing::Values(UnopenableCase{"no_file", [](const fs::path&) {}},
                                           UnopenableCase{"not_a_video",
                                                          [](const fs::path& dir) {
                                                              std::ofstream(dir / "test.mp4")
                                                                  << "not a video\n";
                                                          }},
                                           UnopenableCase{"directory",
                                                          [](const fs::path& dir) {
                                                              fs::create_directory(dir /
                                                                                   "test.mp4");
                                                          }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each prompt must be on the console before the program waits for its answer: the test
// answers a question only after it has seen the prompt.
TEST_F(BenchmarkProgram, AsksFiveFlushedQuestionsThenTimesEveryFrame) {
    writeVideo(dir / "test.mp4", 10);
    if (HasFatalFailure()) {
        return;
    }
    auto child = start();
    const char* const answers[5] = {"0\n", "40\n", "30\n", "1\n", "n\n"};
    std::string expected = banner;
    for (int i = 0; i < 5; ++i) {
        expected += prompts[i];
        ASSERT_TRUE(child->waitForOutput([&](const std::string& out) { return out == expected; }))
            << "expected exactly:\n"
            << expected << "\ngot:\n"
            << child->out();
        child->write(answers[i]);
    }
    ASSERT_TRUE(child->waitForOutput([](const std::string& out) {
        return countTimingLines(out) >= 12;
    })) << child->out()
        << child->err();

    const auto tail = lines(afterDialogue(child->out()));
    ASSERT_GE(tail.size(), 12u);
    for (const auto& line : tail) {
        EXPECT_EQ(timedSize(line).value_or("not a timing line: " + line), "40x30");
    }
    EXPECT_TRUE(child->running()) << "the frame loop has no end of its own";
}

// The timing lines carry the typed size, whatever the video's; refused parameters are named
// before the first frame and the program goes on.
struct ParameterCase {
    const char* name;
    const char* type;
    const char* width;
    const char* height;
    const char* scale;
    const char* messages;  // printed between the last prompt and the first timing line
};

class BenchmarkParameters : public BenchmarkProgram,
                            public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(BenchmarkParameters, ReportsRefusalsAndTimesTheTypedSize) {
    const ParameterCase& c = GetParam();
    writeVideo(dir / "test.mp4", 6);
    if (HasFatalFailure()) {
        return;
    }
    auto child = start();
    child->write(std::string(c.type) + "\n" + c.width + "\n" + c.height + "\n" + c.scale + "\nn\n");
    ASSERT_TRUE(child->waitForOutput([](const std::string& out) {
        return countTimingLines(out) >= 8;
    })) << child->out()
        << child->err();

    const std::string rest = afterDialogue(child->out());
    const std::string size = std::string(c.width) + "x" + c.height + " : ";
    const size_t first = rest.find(size);
    ASSERT_NE(first, std::string::npos) << rest;
    EXPECT_EQ(rest.substr(0, first), c.messages);
    for (const auto& line : lines(rest.substr(first))) {
        EXPECT_EQ(timedSize(line).value_or("not a timing line: " + line),
                  std::string(c.width) + "x" + c.height);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BenchmarkParameters,
    ::testing::Values(ParameterCase{"type_5_scale_9", "5", "40", "30", "9",
                                    "Can't set type 5\nCan't set scale factor 9\n"},
                      ParameterCase{"type_5", "5", "40", "30", "1", "Can't set type 5\n"},
                      ParameterCase{"scale_9", "1", "40", "30", "9", "Can't set scale factor 9\n"},
                      ParameterCase{"negative_type_zero_scale", "-1", "40", "30", "0",
                                    "Can't set type -1\nCan't set scale factor 0\n"},
                      ParameterCase{"accepted_fft", "0", "40", "30", "1", ""},
                      ParameterCase{"accepted_3d_larger_than_video", "2", "96", "80", "4", ""},
                      ParameterCase{"accepted_2d_other_aspect", "1", "100", "20", "2", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// At the end of the file the program continues from the second frame for ever: even a
// two-frame file keeps the timing lines coming.
class BenchmarkLoop : public BenchmarkProgram, public ::testing::WithParamInterface<int> {};

TEST_P(BenchmarkLoop, GoesOnPastTheEndOfTheFile) {
    const int frames = GetParam();
    writeVideo(dir / "test.mp4", frames);
    if (HasFatalFailure()) {
        return;
    }
    auto child = start();
    child->write("0\n32\n24\n1\nn\n");
    const size_t wanted = static_cast<size_t>(frames) * 4 + 4;
    ASSERT_TRUE(child->waitForOutput([&](const std::string& out) {
        return countTimingLines(out) >= wanted;
    })) << child->out()
        << child->err();
    EXPECT_TRUE(child->running()) << child->err();
}

INSTANTIATE_TEST_SUITE_P(Table, BenchmarkLoop, ::testing::Values(2, 10),
                         [](const auto& info) { return std::to_string(info.param) + "_frames"; });

// Answers that cannot be used end the program with a message naming the expected answer on
// standard error and status 1, after exactly the prompts that were answered or refused.
struct BadAnswerCase {
    const char* name;
    const char* input;  // everything typed before standard input ends
    size_t prompts;     // prompts printed before the program gives up
    const char* message;
};

class BenchmarkBadAnswers : public BenchmarkProgram,
                            public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(BenchmarkBadAnswers, ExitsWithMessageNamingTheExpectedAnswer) {
    const BadAnswerCase& c = GetParam();
    writeVideo(dir / "test.mp4", 4);
    if (HasFatalFailure()) {
        return;
    }
    auto child = start();
    child->write(c.input);
    child->closeInput();
    const auto status = child->waitExit();
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << child->out();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(child->out(), banner + allPrompts(c.prompts));
    EXPECT_NE(child->err().find(c.message), std::string::npos) << child->err();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BenchmarkBadAnswers,
    ::testing::Values(
        BadAnswerCase{"type_word", "two\n", 1,
                      "Invalid algorithm type \"two\": expected a whole number"},
        BadAnswerCase{"type_sign_only", "+\n", 1,
                      "Invalid algorithm type \"+\": expected a whole number"},
        BadAnswerCase{"width_zero", "0\n0\n", 2,
                      "Invalid frame width \"0\": expected a positive whole number"},
        BadAnswerCase{"width_negative", "0\n-5\n", 2,
                      "Invalid frame width \"-5\": expected a positive whole number"},
        BadAnswerCase{"width_trailing_letters", "0\n12abc\n30\n1\nn\n", 2,
                      "Invalid frame width \"12abc\": expected a positive whole number"},
        BadAnswerCase{"width_beyond_int32", "0\n99999999999\n", 2,
                      "Invalid frame width \"99999999999\": expected a positive whole number"},
        BadAnswerCase{"height_word", "0\n40\nx\n", 3,
                      "Invalid frame height \"x\": expected a positive whole number"},
        BadAnswerCase{"height_zero", "0\n40\n0\n", 3,
                      "Invalid frame height \"0\": expected a positive whole number"},
        BadAnswerCase{"scale_fraction", "0\n40\n30\n1.5\nn\n", 4,
                      "Invalid scale factor \"1.5\": expected a whole number"},
        BadAnswerCase{"end_before_type", "", 1,
                      "No algorithm type given before the end of input: expected a whole number"},
        BadAnswerCase{"end_before_height", "0 40", 3,
                      "No frame height given before the end of input: expected a positive"},
        BadAnswerCase{"end_before_display", "0\n40\n30\n1\n", 5,
                      "No display answer given before the end of input: expected y or n"},
        BadAnswerCase{"size_beyond_2_gib", "0\n100000\n100000\n1\nn\n", 5,
                      "Frame size 100000x100000 is too large"},
        BadAnswerCase{"row_beyond_2_gib", "0\n800000000\n1\n1\nn\n", 5,
                      "Frame size 800000000x1 is too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that opens but has no picture to give after the rewind to its second frame would make
// the loop spin without end: the program reports it and ends with status 1 instead.
TEST_F(BenchmarkProgram, OneFrameFileEndsWithMessageAfterItsOnlyFrame) {
    writeVideo(dir / "test.mp4", 1);
    if (HasFatalFailure()) {
        return;
    }
    auto child = start();
    child->write("0\n40\n30\n1\nn\n");
    child->closeInput();
    const auto status = child->waitExit();
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << child->out();
    EXPECT_EQ(*status, 1);
    const auto tail = lines(afterDialogue(child->out()));
    ASSERT_EQ(tail.size(), 1u) << child->out();
    EXPECT_EQ(timedSize(tail[0]).value_or(tail[0]), "40x30");
    EXPECT_NE(child->err().find("No picture can be read from test.mp4"), std::string::npos)
        << child->err();
}

// A size that fits a frame buffer but not the memory the process may use is refused with a
// message, not a crash. The sanitizer runtime needs an unlimited address space.
TEST_F(BenchmarkProgram, SizeBeyondMemoryEndsWithMessage) {
    if (addressSanitizer) {
        GTEST_SKIP() << "an address-space limit cannot be combined with AddressSanitizer";
    }
    writeVideo(dir / "test.mp4", 4);
    if (HasFatalFailure()) {
        return;
    }
    Child::Options options;
    options.addressSpaceLimit = rlim_t{1} << 30;
    auto child = start(options);
    child->write("0\n20000\n20000\n1\nn\n");
    child->closeInput();
    const auto status = child->waitExit();
    ASSERT_TRUE(status.has_value()) << "still running; output:\n" << child->out();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(child->out(), banner + allPrompts(5));
    EXPECT_NE(child->err().find("Not enough memory for frames of 20000x20000"), std::string::npos)
        << child->err();
}

// The windows, under a virtual X server of the test's own.
class BenchmarkDisplay : public BenchmarkProgram {
protected:
    void SetUp() override {
        BenchmarkProgram::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (!onPath("Xvfb") || !onPath("xdotool")) {
            GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/setup.sh installs both)";
        }
        // Xvfb picks a free display itself and writes its number to the given descriptor.
        server = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"},
            Child::Options{});
        ASSERT_TRUE(server->waitForOutput([](const std::string& out) {
            return out.find('\n') != std::string::npos;
        })) << "Xvfb did not start: "
            << server->err();
        display = ":" + server->out().substr(0, server->out().find('\n'));
    }

    void TearDown() override {
        program.reset();
        server.reset();
        BenchmarkProgram::TearDown();
    }

    Child::Options displayOptions() const {
        Child::Options options;
        options.env = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}, {"NO_AT_BRIDGE", "1"}};
        options.unsetEnv = {"WAYLAND_DISPLAY", "XAUTHORITY"};
        return options;
    }

    // Runs xdotool on the test's display; its standard output, or nothing when it failed.
    std::optional<std::string> xdotool(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        Child tool(argv, displayOptions());
        tool.closeInput();
        const auto status = tool.waitExit(20s);
        if (!status || *status != 0) {
            return std::nullopt;
        }
        return tool.out();
    }

    // The id of the window with exactly this title, waiting for it to appear.
    std::string findWindow(const std::string& title, Clock::duration timeout = deadline) const {
        const auto end = Clock::now() + timeout;
        do {
            const auto found = xdotool({"search", "--name", "^" + title + "$"});
            if (found && !found->empty()) {
                return found->substr(0, found->find('\n'));
            }
            std::this_thread::sleep_for(200ms);
        } while (Clock::now() < end);
        return {};
    }

    // Waits for at least count more timing lines than have been seen so far.
    bool moreTimingLines(size_t count) {
        const size_t seen = countTimingLines(program->out());
        return program->waitForOutput(
            [&](const std::string& out) { return countTimingLines(out) >= seen + count; });
    }

    std::unique_ptr<Child> server;
    std::unique_ptr<Child> program;
    std::string display;
};

class BenchmarkDisplayOn : public BenchmarkDisplay,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(BenchmarkDisplayOn, ShowsBothWindowsSpaceGoesOnEscEnds) {
    writeVideo(dir / "test.mp4", 10);
    if (HasFatalFailure()) {
        return;
    }
    program = start(displayOptions());
    program->write(std::string("0\n160\n120\n1\n") + GetParam() + "\n");

    const std::string source = findWindow("SOURCE VIDEO");
    const std::string result = findWindow("RESULT VIDEO");
    ASSERT_FALSE(source.empty()) << program->out() << program->err();
    ASSERT_FALSE(result.empty()) << program->out() << program->err();
    EXPECT_NE(source, result);
    EXPECT_EQ(xdotool({"getwindowname", source}).value_or(""), "SOURCE VIDEO\n");
    EXPECT_EQ(xdotool({"getwindowname", result}).value_or(""), "RESULT VIDEO\n");
    ASSERT_TRUE(moreTimingLines(5)) << program->err();

    // Keys go to the focused window; without a window manager the test gives the focus.
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", result}).has_value());
    ASSERT_TRUE(xdotool({"key", "space"}).has_value());
    ASSERT_TRUE(moreTimingLines(10)) << program->err();
    EXPECT_TRUE(program->running());
    for (const auto& line : lines(afterDialogue(program->out()))) {
        EXPECT_EQ(timedSize(line).value_or("not a timing line: " + line), "160x120");
    }

    ASSERT_TRUE(xdotool({"key", "Escape"}).has_value());
    const auto status = program->waitExit();
    ASSERT_TRUE(status.has_value()) << "Esc did not end the program";
    EXPECT_EQ(*status, 0) << program->err();
}

INSTANTIATE_TEST_SUITE_P(Table, BenchmarkDisplayOn, ::testing::Values("y", "Y"),
                         [](const auto& info) {
                             return std::string(info.param[0] == 'y' ? "lower" : "upper") + "_y";
                         });

// Any other display answer shows no window, so there is nothing to receive Esc or space.
TEST_F(BenchmarkDisplay, OtherAnswerShowsNoWindow) {
    writeVideo(dir / "test.mp4", 10);
    if (HasFatalFailure()) {
        return;
    }
    program = start(displayOptions());
    program->write("0\n160\n120\n1\nyes\n");
    ASSERT_TRUE(moreTimingLines(60)) << program->err();
    EXPECT_EQ(findWindow("SOURCE VIDEO", 1s), "");
    EXPECT_EQ(findWindow("RESULT VIDEO", 1s), "");
    ASSERT_TRUE(xdotool({"key", "Escape"}).has_value());
    ASSERT_TRUE(moreTimingLines(20)) << program->err();
    EXPECT_TRUE(program->running());
}

}  // namespace
