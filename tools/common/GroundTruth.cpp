/*
 * Converts camera motion between two forms and keeps paths of it as CSV. A Pose shifts about the
 * picture's middle, which suits files and plots, while a Similarity rotates about the first pixel,
 * the form in which motions can be chained. The two conversions undo each other only when given
 * the same width and height. The expected motion of the stabiliser is modelled in the second form
 * too, so it can be composed with a path directly. File problems end in a ToolError.
 */
#include "GroundTruth.h"
#include "FrameFormat.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "CommandLine.h"
#include "FrameFormat.h"

namespace qv {
namespace tools {

namespace {

double middle(int size) {
    return (size - 1) * 0.5;
}

// A shift by row copies: truncated toward zero, then (where pixels share chroma) moved
// further from zero to a multiple of the format's alignment.
double wholePixels(double v, int align, int size) {
    // With an alignment of 2, 3.7 becomes 3 and then 4, and -3.7 becomes -3 and then -4. fmod
    // keeps the sign of t, so the negative branch adds a negative rest to align before negating.
    double t = std::trunc(v);
    if (!std::isfinite(t) || std::fabs(t) > 2147483647.0) {
        return NAN;
    }
    const double rest = std::fmod(t, static_cast<double>(align));
    if (rest != 0.0) {
        t += t > 0.0 ? align - rest : -(align + rest);
    }
    // NAN marks a shift that is not carried out. The halving is an integer division, so a size of
    // 5 already refuses a shift of 2.
    return std::fabs(t) >= size / 2 ? NAN : t;
}

}  // namespace

Similarity toSimilarity(const Pose& pose, int width, int height) {
    const double cx = middle(width);
    const double cy = middle(height);
    const double c = std::cos(pose.angle);
    const double s = std::sin(pose.angle);
    // Expanding R(p - c) + c + d leaves the constant part d + c - R c. A half turn of a picture 3
    // wide gives tx = dx + 2, which takes pixel 0 to pixel 2.
    return {pose.angle, pose.dx + cx - (c * cx - s * cy), pose.dy + cy - (s * cx + c * cy)};
}

Pose toPose(const Similarity& sim, int width, int height) {
    const double cx = middle(width);
    const double cy = middle(height);
    const double c = std::cos(sim.angle);
    const double s = std::sin(sim.angle);
    // Sends the middle through the map and subtracts the middle again; what remains is its shift.
    return {c * cx - s * cy + sim.tx - cx, s * cx + c * cy + sim.ty - cy, sim.angle};
}

Similarity compose(const Similarity& outer, const Similarity& inner) {
    const double c = std::cos(outer.angle);
    const double s = std::sin(outer.angle);
    // The inner shift is turned by the outer rotation before the outer shift is added, so swapping
    // the arguments changes the result. Angles are summed without wrapping, which keeps a path
    // continuous past a half turn.
    return {outer.angle + inner.angle, c * inner.tx - s * inner.ty + outer.tx,
            s * inner.tx + c * inner.ty + outer.ty};
}

Similarity appliedCompensation(float dX, float dY, float dA, int type, float constA,
                               quell::Fourcc fourcc, int width, int height) {
    // Formats moved by fractions of a pixel are warped when anything rotates; the others (and
    // an unknown format) move by whole pixels of their alignment.
    const quell::FormatInfo* info = quell::formatInfo(fourcc);
    const bool rotates = constA != 0.0f || (type != 0 && type != 1);
    if (info != nullptr && info->subpixel && rotates) {
        // The angle comes first in Similarity, unlike in the parameter list.
        return {dA, dX, dY};
    }
    const double x = wholePixels(dX, info != nullptr ? info->shiftAlignX : 1, width);
    const double y = wholePixels(dY, info != nullptr ? info->shiftAlignY : 1, height);
    // One refused axis cancels both: dX = 400 at width 640 gives the identity even when dY is
    // small.
    if (std::isnan(x) || std::isnan(y)) {
        return {};
    }
    return {0.0, x, y};
}

void writeTruthCsv(const std::string& path, const std::vector<Pose>& poses) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw ToolError(EXIT_FAILED, "cannot write '" + path + "'");
    }
    std::fprintf(f, "frame,dx,dy,angle\n");
    for (size_t i = 0; i < poses.size(); ++i) {
        std::fprintf(f, "%zu,%.6f,%.6f,%.9f\n", i, poses[i].dx, poses[i].dy, poses[i].angle);
    }
    // Buffered rows may reach the disk only on closing, so a full disk can show up here.
    if (std::fclose(f) != 0) {
        throw ToolError(EXIT_FAILED, "cannot write '" + path + "'");
    }
}

std::vector<Pose> readTruthCsv(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw ToolError(EXIT_FAILED, "--truth '" + path + "' cannot be read");
    }
    std::vector<Pose> poses;
    std::string line;
    int lineNo = 0;
    // Captures lineNo by reference, so a message names the line being read at that moment.
    auto fail = [&](const std::string& why) {
        throw ToolError(EXIT_FAILED,
                        "--truth '" + path + "' line " + std::to_string(lineNo) + ": " + why);
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // getline leaves the carriage return of a CRLF file, which would spoil the header
        // comparison and the last number.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Comments or blank lines may precede the header, so it is still recognised until the
        // first row has been stored.
        if (lineNo == 1 || (poses.empty() && line.rfind("frame", 0) == 0)) {
            if (line != "frame,dx,dy,angle") {
                fail("expected the header 'frame,dx,dy,angle'");
            }
            continue;
        }
        std::stringstream row(line);
        std::string cell[4];
        int n = 0;
        // The count is tested first, so a fifth value is never written past the array; it stays in
        // the stream for the check below.
        while (n < 4 && std::getline(row, cell[n], ',')) {
            ++n;
        }
        std::string extra;
        if (n != 4 || std::getline(row, extra)) {
            fail("expected 4 values: frame,dx,dy,angle");
        }
        long long frame = 0;
        Pose p;
        if (!parseInteger(cell[0], frame) || !parseNumber(cell[1], p.dx) ||
            !parseNumber(cell[2], p.dy) || !parseNumber(cell[3], p.angle)) {
            fail("'" + line + "' is not a row of numbers");
        }
        // Frames must run from 0 without gaps or repeats, so that a vector index equals its frame
        // number.
        if (frame != static_cast<long long>(poses.size())) {
            fail("frame " + cell[0] + " where frame " + std::to_string(poses.size()) +
                 " was expected");
        }
        poses.push_back(p);
    }
    if (poses.empty()) {
        throw ToolError(EXIT_FAILED, "--truth '" + path + "' holds no frames");
    }
    return poses;
}

}  // namespace tools
}  // namespace qv
