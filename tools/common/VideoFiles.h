#pragma once

// Video files: the container follows the file name's extension.
//   .mp4 .m4v .mov  H.264 (MPEG-4 part 2 where no H.264 encoder is available)
//   .mkv            FFV1, lossless
//   .avi            Motion JPEG
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>

namespace qv {
namespace tools {

/// Throws a usage error naming the extension when the tools cannot write it.
void checkVideoExtension(const std::string& path, const std::string& what);
/// Opens a writer for path at fps and size; throws a ToolError when no codec opens.
/// `codecName` receives the codec that was chosen ("H.264", "FFV1", ...).
void openVideoWriter(cv::VideoWriter& writer, const std::string& path, double fps, cv::Size size,
                     std::string* codecName = nullptr);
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
