#pragma once

// Automatic crop: a zoom about the picture's middle that hides the border a compensation
// uncovers. The zoom is applied after the compensation, so an output pixel p shows the source
// pixel S^-1(c + (p - c) / zoom), with S the compensation and c the picture's middle.
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "GroundTruth.h"
#include "PathSmoothing.h"

namespace qv {
namespace tools {

enum class CropMode {
    None,      // the uncovered border shows (kept from the previous output, or cleared)
    Fixed,     // one zoom for the whole clip
    Adaptive,  // a zoom that varies smoothly from frame to frame
};

/// Parses none, fixed or adaptive (case-insensitive); false for any other text.
bool parseCropMode(const std::string& text, CropMode& mode);
const char* cropModeName(CropMode mode);

/// The largest zoom the crop uses; a compensation that needs more shows some border.
constexpr double kMostZoom = 4.0;

/// The least zoom (at least 1, at most kMostZoom) after which every output pixel of a
/// width x height picture samples the source inside its bilinear reach, for the compensation
/// `applied` (a similarity that maps source to output positions).
double leastZoom(const Similarity& applied, int width, int height);

/// True when every output pixel samples the source inside its bilinear reach after the
/// compensation and the zoom (the four corners decide, as the covered area is convex).
bool zoomCovers(const Similarity& applied, double zoom, int width, int height);

/// The zoom that `--crop fixed` keeps the look-ahead path within: the smoothed path stays in a
/// corridor around the camera path that this zoom hides, so the clip's least zoom is at most
/// this (a path that cannot be smoothed within it simply follows the camera closer).
constexpr double kFixedCropZoom = 1.05;

/// The corridor around the camera path that a zoom hides: the largest distance of the
/// smoothed path from the camera path per axis. A quarter of the room goes to the angle when
/// the picture is turned (`rotates`); otherwise the angle is left free.
PathPoint cropMargin(double zoom, int width, int height, bool rotates);

/// `--crop fixed`: the least zoom that covers every frame.
double fixedZoom(const std::vector<double>& leastZooms);

/// `--crop adaptive`: a zoom per frame that is never below the frame's least zoom and changes
/// smoothly: the largest least zoom within `radius` frames, averaged with Gaussian weights over
/// the same radius (every frame in that average has the frame itself within its own reach).
std::vector<double> adaptiveZooms(const std::vector<double>& leastZooms, int radius);

/// The map from source to output positions of the compensation followed by the zoom, as a
/// 2x3 matrix for cv::warpAffine.
cv::Matx23d correctionMatrix(const Similarity& applied, double zoom, int width, int height);

}  // namespace tools
}  // namespace qv
