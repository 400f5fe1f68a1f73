#pragma once

// Video files: the container follows the file name's extension.
//   .mp4 .m4v .mov  H.264 (MPEG-4 part 2 where no H.264 encoder is available)
//   .mkv            FFV1, lossless
//   .avi            Motion JPEG
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

#include "ChildProcess.h"

namespace qv {
namespace tools {

/// Throws a usage error naming the extension when the tools cannot write it.
void checkVideoExtension(const std::string& path, const std::string& what);
/// Opens a writer for path at fps and size; throws a ToolError when no codec opens.
/// `codecName` receives the codec that was chosen ("H.264", "FFV1", ...).
void openVideoWriter(cv::VideoWriter& writer, const std::string& path, double fps, cv::Size size,
                     std::string* codecName = nullptr);

/// A video being written. OpenCV's writer drops the last column and row of an odd size for
/// every codec; FFV1 and Motion JPEG can hold odd sizes, so those are written by an ffmpeg
/// process fed raw pictures through a pipe instead. H.264 in 4:2:0 needs even sizes: there the
/// last column or row is cropped and note() says so.
class VideoOutput {
public:
    /// Opens path at fps for pictures of `size`; throws a ToolError when no codec opens.
    /// `codecName` receives the codec that was chosen ("H.264", "FFV1 (lossless)", ...).
    void open(const std::string& path, double fps, cv::Size size, std::string* codecName = nullptr);
    bool isOpened() const { return writer_.isOpened() || encoder_.running(); }
    /// Writes one BGR picture of the size given to open().
    void write(const cv::Mat& bgr);
    /// Finishes the file.
    void release();
    /// The picture size the file holds.
    cv::Size size() const { return written_; }
    /// How the file's size differs from the pictures' ("cropped to 640x478: ..."), or empty.
    const std::string& note() const { return note_; }

private:
    cv::VideoWriter writer_;
    ChildProcess encoder_;
    cv::Size size_;
    cv::Size written_;
    std::string note_;
};
/// Opens path for reading; throws a ToolError when OpenCV cannot read it as a video.
void openVideoReader(cv::VideoCapture& capture, const std::string& path);
/// Frames per second announced by a capture, or 25 when it announces none.
double captureFps(cv::VideoCapture& capture);
/// Frame count announced by a capture, or 0 when it announces none.
long long captureFrameCount(cv::VideoCapture& capture);
/// Frames that can be read back from a video file (0 when it cannot be opened). The video
/// writer does not report failed writes, so a written file is checked this way: a full disk
/// or a device that takes no bytes shows as missing frames.
long long countReadableFrames(const std::string& path);
/// Throws a ToolError naming path when fewer than `written` frames can be read back from it;
/// otherwise the number that can. `readable`, when given, receives that number either way.
long long verifyWrittenVideo(const std::string& path, long long written,
                             long long* readable = nullptr);
/// Removes an output video that holds nothing playable, when it is a plain file (a link or a
/// device the user named is left alone); true when it was removed.
bool removeLeftoverVideo(const std::string& path);
/// Quietens OpenCV's own log so that the tools' progress and messages stay readable.
void quietOpenCvLog();

}  // namespace tools
}  // namespace qv
