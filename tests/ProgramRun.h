#pragma once

// Running the project's programs from tests: their output, status and the videos they write.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace qv {
namespace testing {

/// A fresh folder under /tmp for one test (`/tmp/<prefix>-XXXXXX`; path() is empty when it
/// could not be made), removed with everything in it when the object goes, even after a test
/// took away its permissions.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchDir() {
        if (path_.empty()) {
            return;
        }
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Whole contents of a file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// What a program run left behind: its exit status (-1 when it did not exit normally) and what
/// it wrote on standard output and standard error.
struct ProgramResult {
    int status;
    std::string out;
    std::string err;
};

/// Shell assignments that hand a program the sanitizer settings of this run, with two additions:
/// OpenCV's capture back ends (and GLib when the GStreamer back end is tried) keep memory until
/// the process ends, and only whole stacks match their leak suppressions.
inline std::string sanitizerEnvironment() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS='" + std::string(asan != nullptr ? asan : "") +
           (asan != nullptr && *asan != '\0' ? ":" : "") +
           "fast_unwind_on_malloc=0' LSAN_OPTIONS='suppressions=" JQ_SOURCE_DIR
           "/tests/benchmark_program.lsan.supp' ";
}

/// Runs `program args` through the shell with no standard input, capturing both outputs in
/// files under `dir`.
inline ProgramResult runProgram(const std::string& program, const std::string& args,
                                const std::string& dir) {
    const std::string out = dir + "/stdout.txt";
    const std::string err = dir + "/stderr.txt";
    const std::string cmd =
        sanitizerEnvironment() + program + " " + args + " >" + out + " 2>" + err + " </dev/null";
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

/// Frame count and picture size of a video, read back to its end.
struct VideoInfo {
    bool opened{false};
    int frames{0};
    cv::Size size;
};

inline VideoInfo inspectVideo(const std::string& path, int api = cv::CAP_ANY) {
    VideoInfo info;
    cv::VideoCapture capture(path, api);
    info.opened = capture.isOpened();
    cv::Mat bgr;
    while (info.opened && capture.read(bgr) && !bgr.empty()) {
        info.size = bgr.size();
        ++info.frames;
    }
    return info;
}

/// The gray picture of every frame of a video, as OpenCV decodes it.
inline std::vector<cv::Mat> readGray(const std::string& path) {
    cv::VideoCapture capture(path);
    std::vector<cv::Mat> frames;
    cv::Mat bgr;
    while (capture.read(bgr)) {
        cv::Mat gray;
        cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
        frames.push_back(gray);
    }
    return frames;
}

}  // namespace testing
}  // namespace qv
