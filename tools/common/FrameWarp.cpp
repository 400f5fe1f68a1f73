#include "FrameWarp.h"

#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "Crop.h"
#include "FrameFormat.h"
#include "Jitterquell.h"

namespace qv {
namespace tools {

namespace {

// Copies one plane moved by bx bytes along the rows and ry rows down; bytes and rows that no
// segment reaches keep their content.
void shiftPlane(const uint8_t* src, uint8_t* dst, long long rows, long long rowBytes, long long bx,
                long long ry) {
    const long long length = rowBytes - std::llabs(bx);
    if (length <= 0 || std::llabs(ry) >= rows) {
        return;
    }
    const long long srcSkip = bx < 0 ? -bx : 0;
    const long long dstSkip = bx > 0 ? bx : 0;
    for (long long y = std::max(0LL, ry); y < std::min(rows, rows + ry); ++y) {
        std::memcpy(dst + y * rowBytes + dstSkip, src + (y - ry) * rowBytes + srcSkip,
                    static_cast<size_t>(length));
    }
}

bool isIdentity(const Similarity& s) {
    return s.angle == 0.0 && s.tx == 0.0 && s.ty == 0.0;
}

}  // namespace

bool warpsWithSubpixels(quell::Fourcc fourcc, int type) {
    const quell::FormatInfo* info = quell::formatInfo(fourcc);
    return info != nullptr && info->subpixel && type == quell::TYPE_3D;
}

void shiftFrame(const quell::Frame& src, quell::Frame& dst, long long dx, long long dy) {
    if (std::llabs(dx) >= src.width / 2 || std::llabs(dy) >= src.height / 2) {
        dst = src;
        return;
    }
    const quell::FrameLayout layout = quell::frameLayout(src.fourcc, src.width, src.height);
    const long long lumaBytes = layout.planeCount > 0 ? layout.planes[0].rowBytes : 0;
    for (int p = 0; p < layout.planeCount; ++p) {
        const quell::PlaneLayout& plane = layout.planes[p];
        // Bytes per source column and rows per source row of this plane, as ratios to the
        // first plane: a chroma plane of half the width moves by half the shift.
        const long long bx = p == 0 ? dx * lumaBytes / src.width
                                    : dx * static_cast<long long>(plane.rowBytes) / src.width;
        const long long ry = dy * static_cast<long long>(plane.rows) / src.height;
        shiftPlane(src.data + plane.offset, dst.data + plane.offset, plane.rows, plane.rowBytes, bx,
                   ry);
    }
}

CorrectionWarp::CorrectionWarp(int width, int height, quell::Fourcc fourcc, int type,
                               bool keepBorder)
    : width_(width),
      height_(height),
      fourcc_(fourcc),
      subpixel_(warpsWithSubpixels(fourcc, type)),
      keepBorder_(keepBorder),
      dst_(static_cast<uint32_t>(width), static_cast<uint32_t>(height), fourcc),
      full_(height, width, CV_8UC1, cv::Scalar(255)) {}

long long CorrectionWarp::apply(const quell::Frame& src, const Similarity& applied, double zoom,
                                cv::Mat& bgr) {
    const bool zoomed = zoom != 1.0;
    coverage_.create(height_, width_, CV_8UC1);
    if (isIdentity(applied) && !zoomed) {
        // As the library: no motion is a plain copy.
        dst_ = src;
        packer_.unpack(dst_, bgr);
        return 0;
    }
    if (!keepBorder_) {
        std::memset(dst_.data, 0, dst_.size);
    }
    if (subpixel_) {
        // One bilinear warp for the compensation and the zoom; with a transparent border the
        // pixels whose sample falls outside the source keep what dst held.
        const cv::Matx23d m = correctionMatrix(applied, zoom, width_, height_);
        const int type = fourcc_ == quell::GRAY ? CV_8UC1 : CV_8UC3;
        const cv::Mat from(height_, width_, type, src.data);
        cv::Mat to(height_, width_, type, dst_.data);
        cv::warpAffine(from, to, m, to.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        coverage_.setTo(0);
        cv::warpAffine(full_, coverage_, m, coverage_.size(), cv::INTER_LINEAR,
                       cv::BORDER_TRANSPARENT);
        packer_.unpack(dst_, bgr);
    } else {
        const long long dx = static_cast<long long>(applied.tx);
        const long long dy = static_cast<long long>(applied.ty);
        const bool refused = std::llabs(dx) >= width_ / 2 || std::llabs(dy) >= height_ / 2;
        if (isIdentity(applied) || refused) {
            dst_ = src;
        } else {
            shiftFrame(src, dst_, dx, dy);
        }
        coverage_.setTo(0);
        if (isIdentity(applied) || refused) {
            coverage_.setTo(255);
        } else {
            const int x0 = static_cast<int>(std::max(0LL, dx));
            const int y0 = static_cast<int>(std::max(0LL, dy));
            coverage_(cv::Rect(x0, y0, width_ - static_cast<int>(std::llabs(dx)),
                               height_ - static_cast<int>(std::llabs(dy))))
                .setTo(255);
        }
        if (!zoomed) {
            packer_.unpack(dst_, bgr);
        } else {
            packer_.unpack(dst_, whole_);
            const cv::Matx23d m = correctionMatrix(Similarity{}, zoom, width_, height_);
            cv::warpAffine(whole_, bgr, m, whole_.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            // A zoomed pixel is covered when every pixel its bilinear sample weighs is: the
            // warped coverage is then exactly 255.
            cv::warpAffine(coverage_, mask_, m, coverage_.size(), cv::INTER_LINEAR,
                           cv::BORDER_CONSTANT, cv::Scalar(0));
            cv::compare(mask_, cv::Scalar(255), mask_, cv::CMP_EQ);
            cv::swap(mask_, coverage_);
        }
    }
    return static_cast<long long>(width_) * height_ - cv::countNonZero(coverage_);
}

bool FrameQueue::push(const cv::Mat& picture) {
    if (count_ == slots_.size()) {
        return false;
    }
    picture.copyTo(slots_[(head_ + count_) % slots_.size()]);
    ++count_;
    mostHeld_ = std::max(mostHeld_, count_);
    return true;
}

void FrameQueue::pop() {
    if (count_ > 0) {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
}

}  // namespace tools
}  // namespace qv
