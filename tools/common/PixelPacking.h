#pragma once

// Conversion between OpenCV's BGR pictures and library frames of every raw pixel format.
//
// All YUV formats share one conversion, OpenCV's full-range BGR <-> YUV, so the luma handed to
// the stabiliser is the same byte whatever YUV format the user picks; the chroma of the 4:2:0
// and 4:2:2 formats is the area average of the full-resolution chroma, and is brought back to
// full resolution by bilinear interpolation.
#include <opencv2/core.hpp>
#include <string>

#include "Frame.h"

namespace qv {
namespace tools {

/// Parses a format name (case-insensitive: YUV24, NV12, NV21, YU12, YV12, YUYV, UYVY, GRAY,
/// RGB24, BGR24); false for any other text.
bool parseFormat(const std::string& text, quell::Fourcc& fourcc);
/// The name of a raw format as the tools write it ("NV12").
const char* formatName(quell::Fourcc fourcc);
/// The accepted format names, comma-separated.
std::string formatNames();
/// Empty when a picture of width x height can be stored in fourcc, else the reason (the
/// subsampled formats need even sizes).
std::string formatSizeProblem(quell::Fourcc fourcc, int width, int height);

/// Packs and unpacks pictures of one size and format, reusing its work images across frames.
class FramePacker {
public:
    /// Writes the BGR picture (CV_8UC3, the frame's size) into frame's buffer. The frame must
    /// already have its width, height, format and a full buffer.
    void pack(const cv::Mat& bgr, quell::Frame& frame);
    /// Writes the frame's picture into bgr (CV_8UC3, created at the frame's size).
    void unpack(const quell::Frame& frame, cv::Mat& bgr);
    /// Writes the luma of the frame into gray (CV_8UC1): the Y bytes of the YUV formats, the
    /// gray bytes of GRAY, OpenCV's gray conversion of RGB24 and BGR24.
    void luma(const quell::Frame& frame, cv::Mat& gray);

private:
    cv::Mat yuv_;       // full-resolution YUV 4:4:4 picture
    cv::Mat reduced_;   // YUV picture at chroma resolution
    cv::Mat enlarged_;  // chroma brought back to full resolution
};

}  // namespace tools
}  // namespace qv
