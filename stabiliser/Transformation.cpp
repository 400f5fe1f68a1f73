// Frame transformation: the compensation applied to the source picture.
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "FrameFormat.h"
#include "FramePlanes.h"
#include "JitterquellOpenCv.h"
#include "PixelFormat.h"
#include "PlanarWarp.h"
#include "StabiliserInternal.h"
#include "TransformState.h"
#include "Translation.h"

namespace qv {
namespace quell {

namespace {

// Linear-part entries below this magnitude (0.0001 as a float) mark a pure translation.
const double kNearlyZero = static_cast<double>(0.0001f);

bool nearlyZero(double a00, double a01, double a10, double a11) {
    return std::fabs(a00) < kNearlyZero && std::fabs(a01) < kNearlyZero &&
           std::fabs(a10) < kNearlyZero && std::fabs(a11) < kNearlyZero;
}

}  // namespace

void JitterquellOpenCv::transformFrame(const Frame& src, Frame& dst) {
    // Give dst src's geometry and a zero-filled buffer of its own, unless it already has a
    // buffer that holds the picture: one it allocated for this geometry, or a foreign one whose
    // valid length covers the picture. A dst without a buffer is rebuilt as well, even when
    // its fields match, so that nothing is written through null. The valid length of src
    // plays no part: a src whose length runs past its picture reuses dst like any other.
    uint32_t length = 0;
    const bool known = frameBufferLength(src.fourcc, src.width, src.height, length);
    const bool rebuild = dst.width != src.width || dst.height != src.height ||
                         dst.fourcc != src.fourcc || dst.data == nullptr ||
                         (!dst.ownsData && dst.size < (known ? length : src.size));
    if (rebuild) {
        dst.release();
        dst = Frame(src.width, src.height, src.fourcc, 0, nullptr);
    }
    // Pictures that cannot be moved pass through; the offsets stay as they came.
    const FrameView from = tightView(src);
    const FrameView to = tightView(dst);
    if (from.planes[0] == nullptr || to.planes[0] == nullptr) {
        // The warp's column table is sized on the first frame of a width all the same.
        reservePlanarWarp(from, transformState->warp, false);
        dst = src;
        return;
    }
    transformView(from, to, &src, &dst, rebuild);
}

void JitterquellOpenCv::transformView(const FrameView& src, const FrameView& dst,
                                      const Frame* srcFrame, Frame* dstFrame, bool dstFresh) {
    TransformState& state = *transformState;
    const bool keep = cycleExtensions.keepPrevious;
    const bool transparent = cycleParams.transparentBorder;
    if (keep) {
        state.kept.begin(dst, dstFresh);
    } else {
        state.kept.release();
    }
    // The warp's scratch space is sized on the first frame of a size, warped or not, so that
    // a later first warp allocates nothing.
    reservePlanarWarp(src, state.warp, cycleExtensions.planarWarp);

    uint32_t length = 0;
    const bool known = frameBufferLength(src.fourcc, src.width, src.height, length);
    // A copy of the whole picture: for frames their copy assignment, which also carries the
    // valid length and the metadata, over a cleared buffer where the border is cleared.
    auto copyWhole = [&](bool clearFirst) {
        if (dstFrame != nullptr) {
            if (clearFirst) {
                std::memset(dstFrame->data, 0, known ? length : dstFrame->size);
            }
            *dstFrame = *srcFrame;
        } else {
            copyView(src, dst);
        }
    };
    const PlaneBorder none[3]{};
    auto keepOutput = [&](const PlaneBorder uncovered[3]) {
        if (!keep) {
            return;
        }
        if (transparent) {
            state.kept.finish(dst, uncovered);
        } else {
            state.kept.finishOpaque(dst);
        }
    };

    if (offsetX == 0.0 && offsetY == 0.0 && offsetA == 0.0) {
        copyWhole(false);
        keepOutput(none);
        return;
    }
    if (dstFrame != nullptr) {
        dstFrame->size = length;  // the whole picture is written below
    }

    // The transform [[a00, a01, tx], [a10, a11, ty]] maps source to destination positions;
    // a linear part of zeros marks a pure translation.
    const uint32_t w = src.width;
    const uint32_t h = src.height;
    double a00 = 0.0;
    double a01 = 0.0;
    double a10 = 0.0;
    double a11 = 0.0;
    double tx = 0.0;
    double ty = 0.0;
    if (cycleParams.constAOffset != 0.0f) {
        // Constant rotation about the frame centre, with the compensation rotation taken off.
        const double angle =
            (static_cast<double>(cycleParams.constAOffset) - offsetA) * 180.0 / 3.14159;
        const cv::Point2f centre(static_cast<float>(w / 2), static_cast<float>(h / 2));
        const cv::Mat r = cv::getRotationMatrix2D(centre, angle, 1.0);
        a00 = r.at<double>(0, 0);
        a01 = r.at<double>(0, 1);
        a10 = r.at<double>(1, 0);
        a11 = r.at<double>(1, 1);
        tx = (cycleParams.constXOffset + r.at<double>(0, 2)) + offsetX;
        ty = (cycleParams.constYOffset + r.at<double>(1, 2)) + offsetY;
    } else if (cycleParams.type == TYPE_2D_FFT || cycleParams.type == TYPE_2D) {
        tx = cycleParams.constXOffset + offsetX;
        ty = cycleParams.constYOffset + offsetY;
    } else {
        // Rotation about the first pixel of the buffer, not about the centre.
        a00 = std::cos(offsetA);
        a01 = -std::sin(offsetA);
        a10 = std::sin(offsetA);
        a11 = std::cos(offsetA);
        tx = cycleParams.constXOffset + offsetX;
        ty = cycleParams.constYOffset + offsetY;
    }

    // NaN and values outside int32 become the most negative int32, which every translation
    // refuses.
    const int32_t dx = truncateToInt32(tx);
    const int32_t dy = truncateToInt32(ty);
    // Formats moved by fractions of a pixel are warped unless the linear part is zero, the
    // subsampled ones plane by plane when the extension asks for it; the others move by whole
    // pixels of their alignment.
    const FormatInfo* info = formatInfo(src.fourcc);
    const FormatFamily family = formatFamily(src.fourcc);
    const bool turned = !nearlyZero(a00, a01, a10, a11);
    const bool warpWhole = info->subpixel && turned;
    const bool warpPlanes = !info->subpixel && cycleExtensions.planarWarp && turned;
    // Without a transparent border dst is cleared: a whole-pixel move clears the bytes it
    // does not write as it goes, so that the picture is written once; a warp clears the whole
    // picture first.
    const bool clear = !transparent;
    if (warpWhole || warpPlanes) {
        const double m[6] = {a00, a01, tx, a10, a11, ty};
        PlaneBorder uncovered[3];
        if (keep && transparent) {
            warpUncovered(dst, m, warpPlanes, uncovered);
            state.kept.fill(dst, uncovered);
        }
        if (clear) {
            if (dstFrame != nullptr) {
                std::memset(dstFrame->data, 0, length);
            } else {
                fillView(dst, 0);
            }
        }
        // The warp writes straight into dst, and with a transparent border it leaves the
        // pixels whose sample falls outside the source.
        if (warpPlanes) {
            warpFrameView(src, dst, m, state.warp);
        } else {
            warpFirstPlane(src, dst, m, state.warp);
        }
        keepOutput(uncovered);
    } else {
        PlaneBorder uncovered[3];
        if (translateView(family, src, dst, dx, dy, clear, uncovered)) {
            if (clear && dstFrame != nullptr) {
                // The bytes of the buffer beyond its planes are cleared as well.
                const uint64_t end = tightPlanesEnd(src.fourcc, w, h);
                if (end < length) {
                    std::memset(dstFrame->data + end, 0, length - end);
                }
            }
            if (keep && transparent) {
                state.kept.fill(dst, uncovered);
            }
            keepOutput(uncovered);
        } else {
            copyWhole(clear);
            keepOutput(none);
        }
    }

    offsetX = tx;
    offsetY = ty;
    offsetA = std::atan2(a10, a00);
}

}  // namespace quell
}  // namespace qv
