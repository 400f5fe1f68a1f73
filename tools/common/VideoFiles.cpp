/*
 * Opens, writes, reads back and cleans up video files, choosing the codec from the file's
 * extension. Output normally goes through OpenCV's writer; pictures with an odd width or height
 * bound for .mkv or .avi go instead as raw bytes to an ffmpeg child process, with OpenCV's writer
 * as the fallback. Since a write reports no failure to its caller, success is judged afterwards by
 * counting the frames that can be read from the finished file, which must therefore be released
 * first.
 */
#include "VideoFiles.h"

#include <cmath>
#include <filesystem>
#include <opencv2/core/utils/logger.hpp>
#include <vector>

#include "CommandLine.h"
#include "FilePaths.h"

namespace qv {
namespace tools {

namespace {

// The first field must have at least four characters, as they are read one by one to build the
// codec code.
struct Codec {
    const char* fourcc;
    const char* name;
};

// Codecs to try for an extension, best first; an empty list means the extension is refused.
std::vector<Codec> codecsFor(const std::string& extension) {
    if (extension == ".mp4" || extension == ".m4v" || extension == ".mov") {
        return {{"avc1", "H.264"}, {"mp4v", "MPEG-4 part 2"}};
    }
    if (extension == ".mkv") {
        return {{"FFV1", "FFV1 (lossless)"}};
    }
    if (extension == ".avi") {
        return {{"MJPG", "Motion JPEG"}};
    }
    return {};
}

}  // namespace

void checkVideoExtension(const std::string& path, const std::string& what) {
    const std::string ext = extensionOf(path);
    // The check uses the same table as the opening code, so an extension accepted here has at
    // least one codec to try later.
    if (codecsFor(ext).empty()) {
        throw ToolError(EXIT_USAGE, what + " '" + path + "': unsupported video type '" + ext +
                                        "' (use .mp4, .mkv or .avi)");
    }
}

void openVideoWriter(cv::VideoWriter& writer, const std::string& path, double fps, cv::Size size,
                     std::string* codecName) {
    // A codec that fails to open just passes the turn to the next: .mp4 tries avc1, then mp4v. An
    // extension with no codecs skips the loop and ends in the error below.
    for (const Codec& codec : codecsFor(extensionOf(path))) {
        const int fourcc = cv::VideoWriter::fourcc(codec.fourcc[0], codec.fourcc[1],
                                                   codec.fourcc[2], codec.fourcc[3]);
        if (writer.open(path, cv::CAP_FFMPEG, fourcc, fps, size, true)) {
            if (codecName != nullptr) {
                *codecName = codec.name;
            }
            return;
        }
    }
    throw ToolError(EXIT_FAILED, "cannot open '" + path + "' for writing a " +
                                     std::to_string(size.width) + "x" +
                                     std::to_string(size.height) + " video");
}

void VideoOutput::open(const std::string& path, double fps, cv::Size size, std::string* codecName) {
    // Any earlier output is ended first, so one object can write several files in turn.
    release();
    size_ = size;
    written_ = size;
    note_.clear();
    const bool odd = size.width % 2 != 0 || size.height % 2 != 0;
    const std::string ext = extensionOf(path);
    const std::vector<Codec> codecs = codecsFor(ext);
    // Only an odd size in these two containers takes the pipe; .mp4 and its relatives go straight
    // to OpenCV's writer and are reported as cropped.
    if (odd && !codecs.empty() && (ext == ".mkv" || ext == ".avi")) {
        const bool ffv1 = ext == ".mkv";
        // "file:" keeps any name a plain file; the pictures arrive as raw BGR on the pipe.
        const std::vector<std::string> argv{
            "ffmpeg",
            "-nostdin",
            "-v",
            "error",
            "-y",
            "-f",
            "rawvideo",
            "-pix_fmt",
            "bgr24",
            "-video_size",
            std::to_string(size.width) + "x" + std::to_string(size.height),
            "-framerate",
            formatNumber(fps, 10),
            "-i",
            "pipe:0",
            "-c:v",
            ffv1 ? "ffv1" : "mjpeg",
            "-pix_fmt",
            ffv1 ? "bgr0" : "yuvj420p",
            "-q:v",
            "2",
            "-f",
            ffv1 ? "matroska" : "avi",
            "file:" + path};
        std::string problem;
        // On success written_ stays equal to the full size and the note stays empty, because
        // nothing is cropped.
        if (encoder_.start(argv, ChildProcess::Pipe::ToChild, true, problem)) {
            if (codecName != nullptr) {
                *codecName = codecs.front().name;
            }
            return;
        }
        // The reason is kept as the start of the note, and the cropping message below is added to
        // it, so the user learns both.
        note_ = "ffmpeg cannot be run (" + problem + "); ";
    }
    openVideoWriter(writer_, path, fps, size, codecName);
    if (odd) {
        // Clearing the lowest bit rounds down to even: 641x481 becomes 640x480.
        written_ = cv::Size(size.width & ~1, size.height & ~1);
        note_ += "cropped to " + std::to_string(written_.width) + "x" +
                 std::to_string(written_.height) + ": the codec needs an even width and height";
    }
}

void VideoOutput::write(const cv::Mat& bgr) {
    if (writer_.isOpened()) {
        writer_.write(bgr);
    } else if (encoder_.running() && encoder_.fd() >= 0) {
        // The raw stream has no frame markers. The encoder cuts it by byte count alone, so one
        // picture of another size or type would shift all those after it.
        CV_Assert(bgr.type() == CV_8UC3 && bgr.size() == size_);
        const size_t row = static_cast<size_t>(bgr.cols) * 3;
        bool ok = true;
        if (bgr.isContinuous()) {
            ok = writeAll(encoder_.fd(), bgr.data, row * static_cast<size_t>(bgr.rows));
        }
        // A picture with gaps between its rows is sent row by row, leaving the gaps out; a
        // continuous one has already gone in a single write, and the condition skips the loop.
        for (int y = 0; y < bgr.rows && ok && !bgr.isContinuous(); ++y) {
            ok = writeAll(encoder_.fd(), bgr.ptr(y), row);
        }
        // The encoder has gone (a full disk ends it); what reached the file is read back.
        if (!ok) {
            encoder_.closePipe();
        }
    }
}

void VideoOutput::release() {
    writer_.release();
    encoder_.wait();
}

void openVideoReader(cv::VideoCapture& capture, const std::string& path) {
    // The file back-ends only: a plain CAP_ANY also probes camera back-ends with every name.
    bool opened = false;
    for (const int api : {cv::CAP_FFMPEG, cv::CAP_GSTREAMER, cv::CAP_OPENCV_MJPEG}) {
        // A back-end that throws is treated like one that cannot open the file, so the next one
        // still gets its turn.
        try {
            opened = capture.open(path, api) && capture.isOpened();
        } catch (const cv::Exception&) {
            opened = false;
        }
        if (opened) {
            break;
        }
    }
    if (!opened) {
        throw ToolError(EXIT_FAILED, "input '" + path + "' is not a video that can be read");
    }
}

double captureFps(cv::VideoCapture& capture) {
    const double fps = capture.get(cv::CAP_PROP_FPS);
    // Containers can report zero, NaN or absurd rates. Anything not strictly between 0.5 and 1000
    // is replaced by 25, so callers can divide by the result.
    return std::isfinite(fps) && fps > 0.5 && fps < 1000.0 ? fps : 25.0;
}

long long captureFrameCount(cv::VideoCapture& capture) {
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    // Zero means the count is unknown. The number comes from the container and can be an estimate,
    // unlike the one countReadableFrames gets by stepping through the file.
    return std::isfinite(count) && count > 0.0 ? static_cast<long long>(count) : 0;
}

long long countReadableFrames(const std::string& path) {
    cv::VideoCapture capture;
    try {
        if (!capture.open(path, cv::CAP_FFMPEG)) {
            return 0;
        }
        long long frames = 0;
        while (capture.grab()) {
            ++frames;
        }
        return frames;
    } catch (const cv::Exception&) {
        return 0;
    }
}

long long verifyWrittenVideo(const std::string& path, long long written, long long* readable) {
    const long long frames = countReadableFrames(path);
    // The count is handed over before the check, so a caller that catches the error still has it.
    if (readable != nullptr) {
        *readable = frames;
    }
    if (frames < written) {
        throw ToolError(EXIT_FAILED, "only " + std::to_string(frames) + " of the " +
                                         std::to_string(written) + " frames written to '" + path +
                                         "' can be read back (is the disk full?)");
    }
    return frames;
}

bool removeLeftoverVideo(const std::string& path) {
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link, a device or a pipe given as the
    // output path is left in place. The error code overloads report failure as false instead of
    // throwing.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) {
        return false;
    }
    return std::filesystem::remove(path, error);
}

void quietOpenCvLog() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
}

}  // namespace tools
}  // namespace qv
