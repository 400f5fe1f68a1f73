#pragma once

// The crop of a look-ahead: a zoom about the picture's middle, after the compensation, that
// hides the border the compensation uncovers. An output pixel p shows the source point
// S^-1(c + (p - c) / zoom), with S the motion carried out and c the picture's middle.
//
// What a compensation uncovers depends on how the library moves the format (appliedMotion):
// GRAY and the 3-byte formats are warped with sub-pixel precision when anything rotates (type 2
// or a constant rotation), every raw format is when the planar warp is on; everything else
// moves by whole pixels, truncated toward zero and aligned away from it. The zoom itself is
// always a warp: the compensation that the library carries out, then the zoom, as one map.
#include <cstdint>
#include <vector>

#include "Frame.h"
#include "LookaheadPath.h"

namespace qv {
namespace quell {

/// The map q -> R(angle) q + t from source to output positions: a turn about the first pixel,
/// then a shift; the form in which the library moves a picture.
struct PictureMotion {
    double angle{0.0};  ///< radians, clockwise on the screen
    double tx{0.0};     ///< source pixels
    double ty{0.0};
};

/// How the library moves pictures of one format for one stabiliser set-up. A constant rotation
/// only decides here whether the format is warped: the crop plans the compensation alone (the
/// constant rotation turns about the middle and is refused with a look-ahead).
struct MotionRule {
    Fourcc fourcc{YUV24};
    int type{2};                   ///< the stabiliser's TYPE parameter
    bool constantRotation{false};  ///< a constant rotation (constAOffset) is set
    bool planarWarp{false};        ///< the extension that warps every raw format is on
};

/// True when the rule moves the format by fractions of a pixel and turns it; false when it
/// moves it by whole pixels only (or, for a compressed or unknown format, not at all).
bool movesWithSubpixels(const MotionRule& rule);

/// The motion the library carries out for a compensation (constant offsets included) on a
/// width x height picture: the compensation itself where the format is warped; otherwise a
/// shift truncated toward zero and aligned away from it, no turn, and no motion at all where
/// the library refuses the shift (half the picture or more) or cannot move the format.
PictureMotion appliedMotion(const PathPoint& compensation, const MotionRule& rule, uint32_t width,
                            uint32_t height);

/// A zoom no compensation ever needs: returned when no zoom covers the picture.
constexpr double kNoZoomCovers = 1e300;

/// The least zoom (at least 1) after which every output pixel of a width x height picture
/// samples the source inside its bilinear reach after `motion`; kNoZoomCovers when none does
/// (the middle itself comes from outside the source, or the picture is too small to sample).
/// No motion needs no zoom.
double leastZoom(const PictureMotion& motion, uint32_t width, uint32_t height);

/// True when the motion and the zoom leave no output pixel outside the source's bilinear
/// reach (the four corners decide: the covered area is convex).
bool zoomCovers(const PictureMotion& motion, double zoom, uint32_t width, uint32_t height);

/// The map from source to output positions of the motion followed by the zoom about the
/// middle, as the 2 x 3 matrix [[m0, m1, m2], [m3, m4, m5]] that the warps take.
void cropMatrix(const PictureMotion& motion, double zoom, uint32_t width, uint32_t height,
                double m[6]);

/// The corridor a zoom hides: a compensation (constant offsets included) whose axes all lie
/// within these distances of 0 needs no more than the zoom (to within the small-angle bound of
/// a turn). When the rule turns the picture, `angleShare` (0 to 1) of the tighter axis's room
/// goes to the angle; otherwise the angle is free (kFreeMargin).
PathPoint cropMargin(double zoom, const MotionRule& rule, uint32_t width, uint32_t height,
                     double angleShare = 0.25);

/// A corridor margin of this size leaves its axis free.
constexpr double kFreeMargin = 1e300;

enum class CropMode {
    None,      ///< the uncovered border shows (kept from the previous output, or cleared)
    Fixed,     ///< one zoom for the whole clip (on a stream: the largest zoom, throughout)
    Adaptive,  ///< a zoom that changes slowly, never against itself within a short time
};

/// The largest zoom when the user chooses none: it hides 8 % of the width and the height on
/// each side, the room that 4 px of shake on a 480 x 270 picture takes with its smoothing.
constexpr double kDefaultLargestZoom = 1.2;
/// The adaptive zoom changes by at most this share of itself from one frame to the next.
constexpr double kAdaptiveZoomRate = 0.002;
/// Frames between a change of the adaptive zoom and the first change the other way.
constexpr int kAdaptiveNoReversalFrames = 15;

struct CropSettings {
    CropMode mode{CropMode::None};
    double largestZoom{kDefaultLargestZoom};  ///< at least 1
    uint32_t width{0};
    uint32_t height{0};
    MotionRule rule;
    PathPoint constant;  ///< constant offsets added to every compensation (constX, constY)
};

enum class CropStatus {
    Planned,          ///< the plan holds every frame's compensation and zoom
    NoCrop,           ///< mode None: the compensations as given and a zoom of 1
    PictureTooSmall,  ///< the largest zoom cannot cover the picture even at rest: refused
    BadLargestZoom,   ///< the largest zoom is below 1, or not a number: refused
};

/// A one-line account of a status, for messages.
const char* cropStatusText(CropStatus status);

/// What a crop does to a clip.
struct CropPlan {
    CropStatus status{CropStatus::NoCrop};
    std::vector<PathPoint> compensation;  ///< per frame, constant offsets not included
    std::vector<double> zoom;             ///< per frame, 1 for no zoom
    double largestLeastZoom{1.0};         ///< the most zoom a frame of the smoothed path needed
    long long framesPulled{0};            ///< frames whose path the largest zoom pulled in
    double shakeLeftSmoothed{0.0};  ///< shake of the smoothed path, share of the camera path's
    double shakeLeft{0.0};          ///< shake of the planned path, share of the camera path's
};

/// Plans the crop of a whole clip from its smoothed frames. `Fixed` takes the least zoom that
/// covers every frame; where that would exceed the largest zoom, the path is pulled into the
/// corridor of the largest zoom around the frames that need it (the taut string: straight
/// segments that turn only at the corridor's walls) and the plan says how many frames and how
/// much shake that leaves. `Adaptive` pulls the same way, then gives each frame a zoom that
/// covers it and changes slowly (kAdaptiveZoomRate, kAdaptiveNoReversalFrames).
CropPlan planCrop(const std::vector<SmoothedFrame>& frames, const CropSettings& settings);

/// The shake of a path on a width x height picture: the RMS of the frame-to-frame motion of the
/// picture's middle (the turn is about the first pixel) after the mean motion (a steady pan) is
/// taken out; 0 for fewer than two frames.
double pathShake(const std::vector<PathPoint>& path, uint32_t width, uint32_t height);

/// The crop of a stream: with a latency of N frames the whole clip is never known, so the zoom
/// is the largest zoom throughout (the user's choice) and a compensation that needs more is
/// scaled toward none until that zoom covers it.
class StreamCrop {
public:
    explicit StreamCrop(const CropSettings& settings);
    CropStatus status() const { return status_; }
    /// The zoom of every frame (1 without a crop or when the crop is refused).
    double zoom() const { return zoom_; }
    /// Holds a compensation (constant offsets not included) within what the zoom covers: one
    /// that needs more is scaled toward none. True when it had to be moved.
    bool hold(PathPoint& compensation) const;

private:
    CropSettings settings_;
    CropStatus status_;
    double zoom_{1.0};
};

}  // namespace quell
}  // namespace qv
