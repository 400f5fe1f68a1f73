#pragma once

// The look-ahead correction carried out on a packed frame, with the kinds of motion the library
// uses for its format: a bilinear warp of GRAY and the 3-byte formats (shift and rotation),
// whole-pixel shifts of the subsampled formats. A crop zoom follows, and a coverage mask shows
// which output pixels still show uncovered border.
#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

#include "Frame.h"
#include "GroundTruth.h"
#include "PixelPacking.h"

namespace qv {
namespace tools {

/// True when the library warps this format with sub-pixel precision for this type (GRAY and
/// the 3-byte formats with type 2); other formats move by whole pixels.
bool warpsWithSubpixels(quell::Fourcc fourcc, int type);

/// Moves every plane of a raw frame by whole pixels as the library does: the shift is already
/// truncated and aligned (appliedCompensation); chroma planes move by the shift scaled to their
/// size, truncated toward zero. dst has src's geometry; bytes no row reaches keep their value.
/// A shift of half the picture or more copies the frame unchanged.
void shiftFrame(const quell::Frame& src, quell::Frame& dst, long long dx, long long dy);

/// Applies corrections to frames of one size and format, reusing its buffers across frames.
class CorrectionWarp {
public:
    CorrectionWarp(int width, int height, quell::Fourcc fourcc, int type, bool keepBorder);
    /// Corrects src by `applied` (as appliedCompensation gives it) and then zooms by `zoom`
    /// about the middle; writes the BGR result. Returns the output pixels that show border
    /// the source does not cover (kept from the previous output, or cleared).
    long long apply(const quell::Frame& src, const Similarity& applied, double zoom, cv::Mat& bgr);
    /// The corrected frame before the crop zoom (the library's kind of output).
    const quell::Frame& corrected() const { return dst_; }

private:
    int width_;
    int height_;
    quell::Fourcc fourcc_;
    bool subpixel_;
    bool keepBorder_;
    quell::Frame dst_;
    FramePacker packer_;
    cv::Mat whole_;     // unzoomed BGR picture of the whole-pixel formats
    cv::Mat coverage_;  // 255 where an output pixel shows the source
    cv::Mat mask_;
    cv::Mat full_;  // all 255, the source's own coverage
};

/// Frames waiting for their future: a ring of at most `capacity` pictures whose buffers are
/// reused, with the most it ever held.
class FrameQueue {
public:
    explicit FrameQueue(size_t capacity) : slots_(capacity) {}
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    size_t mostHeld() const { return mostHeld_; }
    /// Copies picture in; false (and nothing held) when the queue is full.
    bool push(const cv::Mat& picture);
    /// The oldest picture, valid until the next push.
    const cv::Mat& front() const { return slots_[head_]; }
    void pop();

private:
    std::vector<cv::Mat> slots_;
    size_t head_{0};
    size_t count_{0};
    size_t mostHeld_{0};
};

}  // namespace tools
}  // namespace qv
