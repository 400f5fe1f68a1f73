// The warp of a whole frame view, plane by plane: the luma (or only) plane with the given map,
// each chroma plane with the same motion at its own resolution.
#pragma once

#include <cstdint>
#include <vector>

#include "FrameView.h"
#include "Translation.h"

namespace qv {
namespace quell {

/// Space a warp of a view reuses from call to call.
struct PlanarWarpScratch {
    std::vector<int32_t> columns;  ///< the warp's per-column position steps and their tables
    std::vector<uint8_t> apart;    ///< YUYV and UYVY taken apart: luma and chroma of src and dst
};

/// Sizes the scratch for views of this format and size, so that a first warp later in the
/// stream allocates nothing; planar adds the room the 4:2:2 formats are taken apart in.
void reservePlanarWarp(const FrameView& view, PlanarWarpScratch& scratch, bool planar);

/// The map of the chroma planes for a luma map m (2 x 3, row-major, source to destination
/// positions), for chroma subsampled by 2^shiftX across and 2^shiftY down. Chroma is sited as
/// MPEG-2, H.264 and HEVC site it by default (FFmpeg's AVCHROMA_LOC_LEFT, what most cameras and
/// decoders deliver): co-sited with the even luma columns, and for 4:2:0 half-way between two
/// luma rows. With luma = S chroma + o (S = diag(2^shiftX, 2^shiftY), o that offset) the chroma
/// map of a luma map (A, t) is A_c = S^-1 A S, t_c = S^-1 (A o + t - o).
void chromaTransform(const double m[6], int shiftX, int shiftY, double chroma[6]);

/// Warps every plane of src into dst (same format and size, planes apart): bilinear, the
/// transparent border of cv::warpAffine (INTER_LINEAR, BORDER_TRANSPARENT), each plane byte for
/// byte what cv::warpAffine makes of it. m maps luma source positions to destination positions,
/// any affine map (a zoom included). GRAY and the 3-byte formats are one plane; NV12 and NV21
/// chroma is one two-channel plane, YU12 and YV12 two planes, YUYV and UYVY are taken apart into
/// a luma and a two-channel chroma plane and put back. Where a format leaves a chroma byte
/// without its pair (the last byte of the chroma rows of an odd width), it is not written.
/// False, with nothing written, for compressed and unknown formats.
bool warpFrameView(const FrameView& src, const FrameView& dst, const double m[6],
                   PlanarWarpScratch& scratch);

/// Warps only the first plane of src into dst, with its pixels as they are (GRAY and the
/// 3-byte formats, whose only plane this is).
void warpFirstPlane(const FrameView& src, const FrameView& dst, const double m[6],
                    PlanarWarpScratch& scratch);

/// The border of each plane (bytes, rows) that a warp by m may leave unwritten: a frame-shaped
/// band that holds every destination pixel whose source neighbourhood may lie outside the
/// source. The whole plane where the map flips or turns the picture by 45 degrees or more.
/// planar selects the plane-by-plane warp of the subsampled formats; otherwise only the first
/// plane is warped, with m.
void warpUncovered(const FrameView& view, const double m[6], bool planar, PlaneBorder border[3]);

}  // namespace quell
}  // namespace qv
