#include "FrameProbe.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

namespace qv {
namespace tools {

namespace {

constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

// The value of `key` in a "section|key=value|key=value" line, or empty.
std::string field(const std::string& line, const std::string& key) {
    const std::string tag = "|" + key + "=";
    const size_t at = line.find(tag);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + tag.size();
    return line.substr(from, line.find('|', from) - from);
}

double number(const std::string& text) {
    if (text.empty()) {
        return kUnknown;
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    return end != text.c_str() && *end == '\0' && std::isfinite(v) ? v : kUnknown;
}

// A picture dimension, or 0 when the field is missing or not a sensible size.
int dimension(const std::string& text) {
    const double v = number(text);
    return std::isfinite(v) && v >= 0.0 && v <= 1e6 ? static_cast<int>(v) : 0;
}

}  // namespace

FrameProbe::~FrameProbe() {
    stop();
}

bool FrameProbe::start(const std::string& path, std::string& problem) {
    startTime_ = kUnknown;
    duration_ = kUnknown;
    // "file:" keeps a name such as "-x" or "pipe:0" a plain file name.
    const std::vector<std::string> argv{
        "ffprobe",
        "-v",
        "quiet",
        "-select_streams",
        "v:0",
        "-show_entries",
        "frame=width,height,best_effort_timestamp_time:stream=nb_frames:format=start_time,duration",
        "-of",
        "compact=p=1",
        "-i",
        "file:" + path};
    if (!child_.start(argv, ChildProcess::Pipe::FromChild, false, problem)) {
        return false;
    }
    in_ = fdopen(child_.fd(), "r");
    if (in_ == nullptr) {
        problem = "cannot read the output of ffprobe";
        child_.terminate();
        return false;
    }
    return true;
}

bool FrameProbe::readLine() {
    std::string& line = line_;
    line.clear();
    if (in_ == nullptr) {
        return false;
    }
    int c = 0;
    while ((c = std::fgetc(in_)) != EOF && c != '\n') {
        // A line is a few dozen characters; anything longer is not ffprobe's.
        if (line.size() < 4096) {
            line.push_back(static_cast<char>(c));
        }
    }
    return c != EOF || !line.empty();
}

bool FrameProbe::next(ProbedFrame& frame) {
    const std::string& line = line_;
    while (readLine()) {
        if (line.rfind("frame|", 0) == 0) {
            frame.width = dimension(field(line, "width"));
            frame.height = dimension(field(line, "height"));
            frame.time = number(field(line, "best_effort_timestamp_time"));
            return true;
        }
        if (line.rfind("stream|", 0) == 0) {
            const double count = number(field(line, "nb_frames"));
            announcedFrames_ = std::isfinite(count) && count > 0.0 && count < 1e15
                                   ? static_cast<long long>(count)
                                   : 0;
        }
        if (line.rfind("format|", 0) == 0) {
            startTime_ = number(field(line, "start_time"));
            duration_ = number(field(line, "duration"));
        }
    }
    return false;
}

bool FrameProbe::finish(long long& framesLeft) {
    framesLeft = 0;
    ProbedFrame ignored;
    while (next(ignored)) {
        ++framesLeft;
    }
    close();
    return child_.wait() == 0;
}

void FrameProbe::stop() {
    close();
    if (child_.running()) {
        child_.terminate();
    }
}

void FrameProbe::close() {
    if (in_ != nullptr) {
        std::fclose(in_);  // closes the pipe's descriptor as well
        in_ = nullptr;
        child_.releasePipe();
    }
}

bool endsWhereAnnounced(double startTime, double duration, double lastEnd, double interval) {
    if (!std::isfinite(duration) || !std::isfinite(lastEnd) || duration <= 0.0) {
        return true;
    }
    const double start = std::isfinite(startTime) ? startTime : 0.0;
    const double step = std::isfinite(interval) && interval > 0.0 ? interval : 0.0;
    // Containers round their duration, and the last frame's own length is a guess: only a
    // clear shortfall counts, two frames or 2 % of the duration, whichever is more.
    const double shortfall = start + duration - lastEnd;
    return shortfall <= std::max(2.0 * step, 0.02 * duration);
}

}  // namespace tools
}  // namespace qv
