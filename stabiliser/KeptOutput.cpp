// The kept previous output: one picture of the output's size, refreshed along a band of each
// edge, from which a new destination's uncovered border is filled.
#include "KeptOutput.h"

#include <algorithm>

#include "FrameFormat.h"

namespace qv {
namespace quell {

namespace {

bool sameView(const FrameView& a, const FrameView& b) {
    if (a.width != b.width || a.height != b.height || a.fourcc != b.fourcc) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (a.planes[i] != b.planes[i] ||
            (a.planes[i] != nullptr && a.strides[i] != b.strides[i])) {
            return false;
        }
    }
    return true;
}

// Copies a frame-shaped border of one plane: whole rows at the top and bottom, and the given
// bytes at the start and end of the rows between. Returns the bytes copied.
uint64_t copyBorder(const PlaneView& from, const PlaneView& to, const PlaneBorder& border) {
    if (!to.holdsBytes()) {
        return 0;
    }
    const uint32_t top = std::min(border.top, to.rows);
    const uint32_t bottom = std::min(border.bottom, to.rows - top);
    const uint32_t left = std::min(border.left, to.rowBytes);
    const uint32_t right = std::min(border.right, to.rowBytes - left);
    const uint32_t middle = to.rows - top - bottom;
    copyPlaneRect(from, to, 0, 0, to.rowBytes, top);
    copyPlaneRect(from, to, 0, to.rows - bottom, to.rowBytes, bottom);
    if (left + right == to.rowBytes) {
        copyPlaneRect(from, to, 0, top, to.rowBytes, middle);
    } else {
        copyPlaneRect(from, to, 0, top, left, middle);
        copyPlaneRect(from, to, to.rowBytes - right, top, right, middle);
    }
    return uint64_t{top + bottom} * to.rowBytes + uint64_t{middle} * (left + right);
}

// Bytes one pixel of a plane takes: the first plane's from the format record, two for the
// interleaved chroma pairs of NV12 and NV21, one for each chroma plane of YU12 and YV12.
uint32_t planePixelBytes(const FormatInfo& info, int plane) {
    if (plane == 0) {
        return static_cast<uint32_t>(info.bytesPerPixel);
    }
    return info.planeCount == 2 ? 2u : 1u;
}

}  // namespace

void KeptOutput::begin(const FrameView& dst, bool fresh) {
    copied_ = 0;
    if (kept_.planes[0] == nullptr || kept_.width != dst.width || kept_.height != dst.height ||
        kept_.fourcc != dst.fourcc) {
        uint32_t length = 0;
        if (!frameBufferLength(dst.fourcc, dst.width, dst.height, length)) {
            length = 0;
        }
        // The only allocation: the first frame of a size.
        buffer_.assign(length, 0);
        kept_ = frameView(dst.fourcc, dst.width, dst.height, buffer_.data());
        whole_ = false;
        stale_ = true;
        lastValid_ = false;
        for (auto& frame : history_) {
            for (PlaneBorder& plane : frame) {
                plane = PlaneBorder{};
            }
        }
        historyPos_ = 0;
    }
    sameDst_ = !fresh && lastValid_ && sameView(last_, dst);
}

void KeptOutput::fill(const FrameView& dst, const PlaneBorder uncovered[3]) {
    // Nothing kept yet; or a stale kept picture (frames without a transparent border came
    // since) where the destination holds the true previous output.
    if (!whole_ || (sameDst_ && stale_)) {
        return;
    }
    PlaneView from[3];
    PlaneView to[3];
    const int count = viewPlanes(kept_, from);
    viewPlanes(dst, to);
    for (int i = 0; i < count; ++i) {
        PlaneBorder border = uncovered[i];
        if (sameDst_) {
            // The previous destination holds the previous output everywhere; the band is
            // filled all the same, so that a host that wrote into it in between (or a new
            // buffer at the old address) still gets the previous output there.
            border.left = std::min(border.left, band_[i].left);
            border.right = std::min(border.right, band_[i].right);
            border.top = std::min(border.top, band_[i].top);
            border.bottom = std::min(border.bottom, band_[i].bottom);
        }
        copied_ += copyBorder(from[i], to[i], border);
    }
}

void KeptOutput::finish(const FrameView& dst, const PlaneBorder uncovered[3]) {
    const FormatInfo* info = formatInfo(dst.fourcc);
    PlaneView from[3];
    PlaneView to[3];
    const int count = viewPlanes(dst, from);
    viewPlanes(kept_, to);
    for (int i = 0; i < count; ++i) {
        history_[historyPos_][i] = uncovered[i];
    }
    historyPos_ = (historyPos_ + 1) % kWindow;
    for (int i = 0; i < count; ++i) {
        PlaneBorder widest;
        for (const auto& frame : history_) {
            widest.left = std::max(widest.left, frame[i].left);
            widest.right = std::max(widest.right, frame[i].right);
            widest.top = std::max(widest.top, frame[i].top);
            widest.bottom = std::max(widest.bottom, frame[i].bottom);
        }
        const uint64_t marginBytes = uint64_t{kMargin} * planePixelBytes(*info, i);
        const uint64_t rowBytes = to[i].rowBytes;
        const uint64_t rows = to[i].rows;
        band_[i].left = static_cast<uint32_t>(std::min(rowBytes, widest.left + marginBytes));
        band_[i].right = static_cast<uint32_t>(std::min(rowBytes, widest.right + marginBytes));
        band_[i].top = static_cast<uint32_t>(std::min<uint64_t>(rows, widest.top + kMargin));
        band_[i].bottom = static_cast<uint32_t>(std::min<uint64_t>(rows, widest.bottom + kMargin));
    }
    if (stale_ || !whole_) {
        copyView(dst, kept_);
        for (int i = 0; i < count; ++i) {
            copied_ += uint64_t{to[i].rows} * to[i].rowBytes;
        }
        whole_ = true;
        stale_ = false;
    } else {
        for (int i = 0; i < count; ++i) {
            copied_ += copyBorder(from[i], to[i], band_[i]);
        }
    }
    remember(dst);
}

void KeptOutput::finishOpaque(const FrameView& dst) {
    stale_ = true;
    remember(dst);
}

void KeptOutput::release() {
    std::vector<uint8_t>().swap(buffer_);
    kept_ = FrameView{};
    whole_ = false;
    stale_ = true;
    lastValid_ = false;
    sameDst_ = false;
}

void KeptOutput::remember(const FrameView& dst) {
    last_ = dst;
    lastValid_ = true;
}

}  // namespace quell
}  // namespace qv
