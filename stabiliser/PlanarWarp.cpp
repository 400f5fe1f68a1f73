// The plane-by-plane warp of a frame view and the border it may leave unwritten.
#include "PlanarWarp.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "AffineWarp.h"
#include "FrameFormat.h"
#include "FramePlanes.h"
#include "PixelFormat.h"

namespace qv {
namespace quell {

namespace {

// Warps one plane of cols x rows pixels of cn bytes, held where the views put it.
void warpPlane(uint8_t* src, size_t srcStride, uint8_t* dst, size_t dstStride, uint32_t cols,
               uint32_t rows, int cn, const double m[6], std::vector<int32_t>& columns) {
    if (cols == 0 || rows == 0) {
        return;
    }
    const size_t rowBytes = size_t{cols} * static_cast<size_t>(cn);
    const cv::Mat from(static_cast<int>(rows), static_cast<int>(cols), CV_8UC(cn), src,
                       rows > 1 ? srcStride : rowBytes);
    cv::Mat to(static_cast<int>(rows), static_cast<int>(cols), CV_8UC(cn), dst,
               rows > 1 ? dstStride : rowBytes);
    warpAffineTransparent(from, to, m, columns);
}

// Bytes the 4:2:2 formats take apart: luma of w x h, chroma pairs of (w / 2) x h, for src and
// for dst.
size_t apartBytes(uint32_t w, uint32_t h) {
    return 2 * (size_t{w} * h + 2 * size_t{w / 2} * h);
}

// Bytes 2 k and 2 k + 1 of a packed row into even[k] and odd[k], k < count, and back: the
// luma and the chroma of YUYV (the chroma pairs U, V are its odd bytes), the other way round for
// UYVY. Loops simple enough for the compiler to vectorise: the rows never overlap.
void deinterleaveRow(const uint8_t* __restrict in, uint8_t* __restrict even,
                     uint8_t* __restrict odd, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        even[k] = in[2 * k];
        odd[k] = in[2 * k + 1];
    }
}

void interleaveRow(const uint8_t* __restrict even, const uint8_t* __restrict odd,
                   uint8_t* __restrict out, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        out[2 * k] = even[k];
        out[2 * k + 1] = odd[k];
    }
}

// A packed 4:2:2 picture of width w taken apart into a w x h luma plane and a (w / 2) x h plane
// of chroma pairs (U, V), both tight; lumaFirst for YUYV. Only pixels left .. right - 1 of rows
// top .. bottom - 1 are taken (whole pixel pairs around them). The lone chroma byte that ends
// a row of an odd width belongs to no pair and is left out.
struct Packed422 {
    uint32_t w;
    bool lumaFirst;

    void takeApart(const PlaneView& packed, uint8_t* luma, uint8_t* chroma, uint32_t top,
                   uint32_t bottom, uint32_t left, uint32_t right) const {
        const uint32_t pairs = w / 2;
        const uint32_t first = left / 2;
        const uint32_t end = std::min(pairs, (right + 1) / 2);
        for (uint32_t y = top; y < bottom; ++y) {
            const uint8_t* in = packed.row(y);
            uint8_t* l = luma + size_t{y} * w;
            uint8_t* c = chroma + size_t{y} * 2 * pairs;
            if (first < end) {
                deinterleaveRow(in + 4 * first, lumaFirst ? l + 2 * first : c + 2 * first,
                                lumaFirst ? c + 2 * first : l + 2 * first, 2 * (end - first));
            }
            if (w % 2 == 1 && right == w) {
                l[w - 1] = in[2 * (w - 1) + (lumaFirst ? 0 : 1)];
            }
        }
    }

    void putBack(const uint8_t* luma, const uint8_t* chroma, const PlaneView& packed) const {
        const uint32_t pairs = w / 2;
        for (uint32_t y = 0; y < packed.rows; ++y) {
            uint8_t* out = packed.row(y);
            const uint8_t* l = luma + size_t{y} * w;
            const uint8_t* c = chroma + size_t{y} * 2 * pairs;
            interleaveRow(lumaFirst ? l : c, lumaFirst ? c : l, out, 2 * pairs);
            if (w % 2 == 1) {
                out[2 * (w - 1) + (lumaFirst ? 0 : 1)] = l[w - 1];
            }
        }
    }
};

// The pixels along each side of a w x h plane that a warp by m may leave unwritten. A pixel is
// written where its source neighbourhood lies inside the source, that is inside the image of
// the source rectangle (0, 0)..(w - 1, h - 1). For a map that keeps the picture's orientation
// and turns it by less than 45 degrees, the rectangle between the inner corners of that image
// (the larger of the two left corners, the smaller of the two right ones, and so on) lies
// inside it; everything unwritten lies beyond it. Two pixels of slack take up the rounding of
// the fixed-point sampling positions.
PlaneBorder warpBorderPixels(uint32_t w, uint32_t h, const double m[6]) {
    const PlaneBorder everything{w, w, h, h};
    if (w < 2 || h < 2) {
        return everything;
    }
    const double right = w - 1.0;
    const double bottom = h - 1.0;
    const double x00 = m[2];
    const double y00 = m[5];
    const double x10 = m[0] * right + m[2];
    const double y10 = m[3] * right + m[5];
    const double x01 = m[1] * bottom + m[2];
    const double y01 = m[4] * bottom + m[5];
    const double x11 = m[0] * right + m[1] * bottom + m[2];
    const double y11 = m[3] * right + m[4] * bottom + m[5];
    const double det = m[0] * m[4] - m[1] * m[3];
    // Written so that NaN fails every test.
    if (!(det > 0.0 && x10 > x00 && x11 > x01 && y01 > y00 && y11 > y10)) {
        return everything;
    }
    constexpr double kSlack = 2.0;
    const double innerLeft = std::max(x00, x01) + kSlack;
    const double innerRight = std::min(x10, x11) - kSlack;
    const double innerTop = std::max(y00, y10) + kSlack;
    const double innerBottom = std::min(y01, y11) - kSlack;
    auto clampCount = [](double value, uint32_t limit) {
        if (!(value > 0.0)) {
            return 0u;
        }
        return value >= limit ? limit : static_cast<uint32_t>(value);
    };
    PlaneBorder border;
    border.left = clampCount(std::ceil(innerLeft), w);
    border.right = clampCount(w - std::floor(innerRight), w);
    border.top = clampCount(std::ceil(innerTop), h);
    border.bottom = clampCount(h - std::floor(innerBottom), h);
    return border;
}

// A border in pixels of cn bytes in a plane whose rows hold `cols` such pixels and end with
// `rowBytes - cn * cols` bytes no warp writes.
PlaneBorder toBytes(const PlaneBorder& pixels, uint32_t cn, uint32_t cols, uint32_t rowBytes) {
    PlaneBorder bytes;
    bytes.left = std::min(rowBytes, pixels.left * cn);
    bytes.right = std::min(rowBytes, pixels.right * cn + (rowBytes - cols * cn));
    bytes.top = pixels.top;
    bytes.bottom = pixels.bottom;
    return bytes;
}

PlaneBorder widest(const PlaneBorder& a, const PlaneBorder& b) {
    return {std::max(a.left, b.left), std::max(a.right, b.right), std::max(a.top, b.top),
            std::max(a.bottom, b.bottom)};
}

}  // namespace

void chromaTransform(const double m[6], int shiftX, int shiftY, double chroma[6]) {
    const double sx = static_cast<double>(1 << shiftX);
    const double sy = static_cast<double>(1 << shiftY);
    // Chroma sample (0, 0) sits at luma (ox, oy): co-sited with luma column 0, and for 4:2:0
    // half-way between luma rows 0 and 1. Every factor is a power of two, so the scalings
    // are exact.
    const double ox = 0.0;
    const double oy = (sy - 1.0) / 2.0;
    chroma[0] = m[0];
    chroma[1] = m[1] * sy / sx;
    chroma[2] = ((m[0] * ox + m[1] * oy + m[2]) - ox) / sx;
    chroma[3] = m[3] * sx / sy;
    chroma[4] = m[4];
    chroma[5] = ((m[3] * ox + m[4] * oy + m[5]) - oy) / sy;
}

void reservePlanarWarp(const FrameView& view, PlanarWarpScratch& scratch, bool planar) {
    const size_t columns = 4 * static_cast<size_t>(view.width);
    if (scratch.columns.size() < columns) {
        scratch.columns.resize(columns);
    }
    if (planar && formatFamily(view.fourcc) == FormatFamily::Packed422) {
        const size_t bytes = apartBytes(view.width, view.height);
        if (scratch.apart.size() < bytes) {
            scratch.apart.resize(bytes);
        }
    }
}

void warpFirstPlane(const FrameView& src, const FrameView& dst, const double m[6],
                    PlanarWarpScratch& scratch) {
    const FormatInfo* info = formatInfo(src.fourcc);
    PlaneView from[3];
    PlaneView to[3];
    if (info == nullptr || viewPlanes(src, from) == 0) {
        return;
    }
    viewPlanes(dst, to);
    warpPlane(from[0].data, from[0].stride, to[0].data, to[0].stride, src.width, src.height,
              info->bytesPerPixel, m, scratch.columns);
}

bool warpFrameView(const FrameView& src, const FrameView& dst, const double m[6],
                   PlanarWarpScratch& scratch) {
    const FormatInfo* info = formatInfo(src.fourcc);
    PlaneView from[3];
    PlaneView to[3];
    if (info == nullptr || info->compressed || viewPlanes(src, from) == 0) {
        return false;
    }
    viewPlanes(dst, to);
    const uint32_t w = src.width;
    const uint32_t h = src.height;
    double chroma[6];
    chromaTransform(m, info->chromaShiftX, info->chromaShiftY, chroma);
    const uint32_t chromaCols = w >> info->chromaShiftX;
    const uint32_t chromaRows = h >> info->chromaShiftY;
    switch (formatFamily(src.fourcc)) {
        case FormatFamily::Gray:
        case FormatFamily::Packed24:
            warpFirstPlane(src, dst, m, scratch);
            return true;
        case FormatFamily::SemiPlanar:
            warpPlane(from[0].data, from[0].stride, to[0].data, to[0].stride, w, h, 1, m,
                      scratch.columns);
            warpPlane(from[1].data, from[1].stride, to[1].data, to[1].stride, chromaCols,
                      chromaRows, 2, chroma, scratch.columns);
            return true;
        case FormatFamily::Planar420:
            warpPlane(from[0].data, from[0].stride, to[0].data, to[0].stride, w, h, 1, m,
                      scratch.columns);
            for (int i = 1; i < 3; ++i) {
                warpPlane(from[i].data, from[i].stride, to[i].data, to[i].stride, chromaCols,
                          chromaRows, 1, chroma, scratch.columns);
            }
            return true;
        case FormatFamily::Packed422: {
            // Luma and chroma taken apart, warped, and put back. The destination's planes start
            // as its earlier picture, so that the transparent border keeps it.
            reservePlanarWarp(src, scratch, true);
            const size_t lumaBytes = size_t{w} * h;
            const size_t chromaBytes = 2 * size_t{chromaCols} * h;
            uint8_t* srcLuma = scratch.apart.data();
            uint8_t* srcChroma = srcLuma + lumaBytes;
            uint8_t* dstLuma = srcChroma + chromaBytes;
            uint8_t* dstChroma = dstLuma + lumaBytes;
            const Packed422 packed{w, info->lumaOffset == 0};
            packed.takeApart(from[0], srcLuma, srcChroma, 0, h, 0, w);
            // Of the destination only what the warp may leave unwritten is needed: its earlier
            // bytes there are the transparent border; the rest is written over.
            const PlaneBorder lumaBorder = warpBorderPixels(w, h, m);
            const PlaneBorder chromaBorder = warpBorderPixels(chromaCols, h, chroma);
            const uint32_t top = std::max(lumaBorder.top, chromaBorder.top);
            const uint32_t bottom = std::max(lumaBorder.bottom, chromaBorder.bottom);
            const uint32_t left = std::min(w, std::max(lumaBorder.left, 2 * chromaBorder.left) + 2);
            const uint32_t right =
                std::min(w, std::max(lumaBorder.right, 2 * chromaBorder.right) + 2);
            if (top + bottom >= h || left + right >= w) {
                packed.takeApart(to[0], dstLuma, dstChroma, 0, h, 0, w);
            } else {
                packed.takeApart(to[0], dstLuma, dstChroma, 0, top, 0, w);
                packed.takeApart(to[0], dstLuma, dstChroma, h - bottom, h, 0, w);
                packed.takeApart(to[0], dstLuma, dstChroma, top, h - bottom, 0, left);
                packed.takeApart(to[0], dstLuma, dstChroma, top, h - bottom, w - right, w);
            }
            warpPlane(srcLuma, w, dstLuma, w, w, h, 1, m, scratch.columns);
            warpPlane(srcChroma, 2 * size_t{chromaCols}, dstChroma, 2 * size_t{chromaCols},
                      chromaCols, h, 2, chroma, scratch.columns);
            packed.putBack(dstLuma, dstChroma, to[0]);
            return true;
        }
        case FormatFamily::Compressed:
        case FormatFamily::Unknown:
            break;
    }
    return false;
}

void warpUncovered(const FrameView& view, const double m[6], bool planar, PlaneBorder border[3]) {
    const FormatInfo* info = formatInfo(view.fourcc);
    PlaneView planes[3];
    const int count = info == nullptr ? 0 : viewPlanes(view, planes);
    const uint32_t w = view.width;
    const uint32_t h = view.height;
    for (int i = 0; i < count; ++i) {
        border[i] = PlaneBorder{};
    }
    if (count == 0) {
        return;
    }
    if (!planar) {
        const uint32_t cn = static_cast<uint32_t>(info->bytesPerPixel);
        border[0] = toBytes(warpBorderPixels(w, h, m), cn, w, planes[0].rowBytes);
        return;
    }
    double chroma[6];
    chromaTransform(m, info->chromaShiftX, info->chromaShiftY, chroma);
    const uint32_t chromaCols = w >> info->chromaShiftX;
    const uint32_t chromaRows = h >> info->chromaShiftY;
    const PlaneBorder lumaPixels = warpBorderPixels(w, h, m);
    const PlaneBorder chromaPixels = warpBorderPixels(chromaCols, chromaRows, chroma);
    switch (formatFamily(view.fourcc)) {
        case FormatFamily::Gray:
        case FormatFamily::Packed24:
            border[0] = toBytes(lumaPixels, static_cast<uint32_t>(info->bytesPerPixel), w,
                                planes[0].rowBytes);
            break;
        case FormatFamily::SemiPlanar:
            border[0] = toBytes(lumaPixels, 1, w, planes[0].rowBytes);
            border[1] = toBytes(chromaPixels, 2, chromaCols, planes[1].rowBytes);
            break;
        case FormatFamily::Planar420:
            border[0] = toBytes(lumaPixels, 1, w, planes[0].rowBytes);
            border[1] = toBytes(chromaPixels, 1, chromaCols, planes[1].rowBytes);
            border[2] = border[1];
            break;
        case FormatFamily::Packed422:
            // Two bytes a luma pixel, four a chroma pair, in the same rows.
            border[0] = widest(toBytes(lumaPixels, 2, w, planes[0].rowBytes),
                               toBytes(chromaPixels, 4, chromaCols, planes[0].rowBytes));
            break;
        case FormatFamily::Compressed:
        case FormatFamily::Unknown:
            break;
    }
}

}  // namespace quell
}  // namespace qv
