// Frame transformation: the compensation applied to the source picture.
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "AffineWarp.h"
#include "FrameFormat.h"
#include "JitterquellOpenCv.h"
#include "PixelFormat.h"
#include "StabiliserInternal.h"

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
    if (dst.width != src.width || dst.height != src.height || dst.fourcc != src.fourcc ||
        dst.data == nullptr || (!dst.ownsData && dst.size < (known ? length : src.size))) {
        dst.release();
        dst = Frame(src.width, src.height, src.fourcc, 0, nullptr);
    }
    // The warp's column table is sized on the first frame of a width, warped or not, so that
    // a later first warp allocates nothing.
    if (warpColumns.size() != 2 * static_cast<size_t>(src.width)) {
        warpColumns.assign(2 * static_cast<size_t>(src.width), 0);
    }

    if (offsetX == 0.0 && offsetY == 0.0 && offsetA == 0.0) {
        dst = src;
        return;
    }

    if (known && formatFamily(src.fourcc) != FormatFamily::Compressed) {
        dst.size = length;  // the whole picture is written below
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
    // Formats moved by fractions of a pixel are warped unless the linear part is zero; the
    // others move by whole pixels of their alignment.
    const FormatInfo* info = formatInfo(src.fourcc);
    const bool warp = info != nullptr && info->subpixel && !nearlyZero(a00, a01, a10, a11);
    const int warpType = warp ? CV_8UC(info->bytesPerPixel) : -1;
    // Without a transparent border dst is cleared: a whole-pixel move clears the bytes it
    // does not write as it goes, so that the picture is written once; any other path clears
    // the whole buffer first.
    const FormatFamily family = formatFamily(src.fourcc);
    const bool clear = !cycleParams.transparentBorder && dst.data != nullptr;
    const bool wholePixels =
        !warp && family != FormatFamily::Compressed && family != FormatFamily::Unknown;
    if (clear && !wholePixels) {
        std::memset(dst.data, 0, known ? length : dst.size);
    }
    switch (family) {
        case FormatFamily::SemiPlanar:
            translateSemiPlanar(src, dst, dx, dy, clear);
            break;
        case FormatFamily::Planar420:
            translatePlanar420(src, dst, dx, dy, clear);
            break;
        case FormatFamily::Packed422:
            translatePacked422(src, dst, dx, dy, clear);
            break;
        case FormatFamily::Gray:
            if (!warp) {
                translateGray(src, dst, dx, dy, clear);
            }
            break;
        case FormatFamily::Packed24:
            if (!warp) {
                translatePacked24(src, dst, dx, dy, clear);
            }
            break;
        case FormatFamily::Compressed:
        case FormatFamily::Unknown:
            // Pictures that cannot be moved pass through; the offsets stay as they came.
            dst = src;
            return;
    }

    if (warpType >= 0) {
        // Headers over the frame buffers: the warp writes straight into dst, and with a
        // transparent border it leaves the pixels whose sample falls outside the source.
        const cv::Mat from(static_cast<int>(h), static_cast<int>(w), warpType,
                           const_cast<uint8_t*>(src.data));
        cv::Mat to(static_cast<int>(h), static_cast<int>(w), warpType, dst.data);
        const double m[6] = {a00, a01, tx, a10, a11, ty};
        warpAffineTransparent(from, to, m, warpColumns);
    }

    offsetX = tx;
    offsetY = ty;
    offsetA = std::atan2(a10, a00);
}

}  // namespace quell
}  // namespace qv
