#pragma once

// The camera path of a clip and the motion the stabiliser applied, in one convention.
//
// A pose (dx, dy, angle) says where the picture content of a steady reference view appears
// in a frame: the scene point shown at pixel p of the reference view is shown at
//     R(angle) * (p - c) + c + (dx, dy)
// where c = ((W - 1) / 2, (H - 1) / 2) is the middle of the picture, x runs right, y runs
// down, and R(angle) turns from +x towards +y (clockwise on the screen). dx, dy are source
// pixels, angle radians. This is the sign convention of the library's measured motion, so a
// frame whose content jumped right by k pixels has dx larger by k, and the stabiliser answers
// with a compensation of about -k.
#include <string>
#include <vector>

#include "Frame.h"

namespace qv {
namespace tools {

/// Content displacement of one frame against the reference view, about the picture's middle.
struct Pose {
    double dx{0.0};     // source pixels, positive right
    double dy{0.0};     // source pixels, positive down
    double angle{0.0};  // radians, positive clockwise on the screen
};

/// A rotation by `angle` about the first pixel followed by the shift (tx, ty): the map
/// q -> R(angle) q + t, the form in which the library applies its compensation.
struct Similarity {
    double angle{0.0};
    double tx{0.0};
    double ty{0.0};
};

/// The similarity that moves reference content to where a pose puts it.
Similarity toSimilarity(const Pose& pose, int width, int height);
/// The pose of a similarity: the shift of the picture's middle and the angle.
Pose toPose(const Similarity& s, int width, int height);
/// outer after inner: q -> outer(inner(q)).
Similarity compose(const Similarity& outer, const Similarity& inner);

/// The picture motion that the stabiliser carried out for the compensation (dX, dY, dA) read
/// with getOffsets: the raw formats are moved by whole pixels (truncated toward zero, and made
/// even where chroma is shared by pixel pairs) and never rotated; GRAY and the 3-byte formats
/// are warped with sub-pixel precision for type 2 or a constant rotation. A shift of half the
/// picture or more is refused by the library, which then copies the frame.
Similarity appliedCompensation(float dX, float dY, float dA, int type, float constA,
                               quell::Fourcc fourcc, int width, int height);

/// Writes poses as CSV: a header "frame,dx,dy,angle", then one row per frame from 0.
/// Throws a ToolError when the file cannot be written.
void writeTruthCsv(const std::string& path, const std::vector<Pose>& poses);
/// Reads a file written by writeTruthCsv; throws a ToolError naming the line of a problem.
std::vector<Pose> readTruthCsv(const std::string& path);

}  // namespace tools
}  // namespace qv
