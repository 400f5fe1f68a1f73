#include "Crop.h"

#include <algorithm>
#include <cmath>

#include "CommandLine.h"

namespace qv {
namespace tools {

namespace {

// Bilinear sampling reads the pixel below and the one after it: a sample position must stay
// this far inside the first and the last pixel so that warpAffine's fixed-point positions
// (1/32 pixel) never reach past the picture.
const double kReach = 1.0 / 16.0;

struct Corners {
    double x[4];
    double y[4];
};

Corners outputCorners(int width, int height) {
    const double w = width - 1.0;
    const double h = height - 1.0;
    return {{0.0, w, w, 0.0}, {0.0, 0.0, h, h}};
}

}  // namespace

bool parseCropMode(const std::string& text, CropMode& mode) {
    const std::string t = lowerCase(text);
    if (t == "none") {
        mode = CropMode::None;
    } else if (t == "fixed") {
        mode = CropMode::Fixed;
    } else if (t == "adaptive") {
        mode = CropMode::Adaptive;
    } else {
        return false;
    }
    return true;
}

const char* cropModeName(CropMode mode) {
    switch (mode) {
        case CropMode::None:
            return "none";
        case CropMode::Fixed:
            return "fixed";
        case CropMode::Adaptive:
            return "adaptive";
    }
    return "none";
}

double leastZoom(const Similarity& applied, int width, int height) {
    // An output corner p shows the source point q(u) = q0 + u v, with u = 1 / zoom:
    // q0 = R^T (c - t) is where the middle comes from and v = R^T (p - c). Each bound of the
    // source rectangle limits u from above once q0 is inside it.
    const double cx = (width - 1) * 0.5;
    const double cy = (height - 1) * 0.5;
    const double co = std::cos(applied.angle);
    const double si = std::sin(applied.angle);
    const double mx = cx - applied.tx;
    const double my = cy - applied.ty;
    const double q0x = co * mx + si * my;
    const double q0y = -si * mx + co * my;
    const double lo[2] = {kReach, kReach};
    const double hi[2] = {width - 1 - kReach, height - 1 - kReach};
    const double q0[2] = {q0x, q0y};
    if (q0[0] < lo[0] || q0[0] > hi[0] || q0[1] < lo[1] || q0[1] > hi[1]) {
        return kMostZoom;
    }
    double u = 1.0;
    const Corners corners = outputCorners(width, height);
    for (int k = 0; k < 4; ++k) {
        const double px = corners.x[k] - cx;
        const double py = corners.y[k] - cy;
        const double v[2] = {co * px + si * py, -si * px + co * py};
        for (int axis = 0; axis < 2; ++axis) {
            if (v[axis] > 0.0) {
                u = std::min(u, (hi[axis] - q0[axis]) / v[axis]);
            } else if (v[axis] < 0.0) {
                u = std::min(u, (lo[axis] - q0[axis]) / v[axis]);
            }
        }
    }
    if (!(u > 1.0 / kMostZoom)) {
        return kMostZoom;
    }
    return std::max(1.0, 1.0 / u);
}

bool zoomCovers(const Similarity& applied, double zoom, int width, int height) {
    const cv::Matx23d m = correctionMatrix(applied, zoom, width, height);
    // Inverse of the affine map [A | b]: q = A^-1 (p - b).
    const double det = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
    if (det == 0.0) {
        return false;
    }
    const Corners corners = outputCorners(width, height);
    for (int k = 0; k < 4; ++k) {
        const double px = corners.x[k] - m(0, 2);
        const double py = corners.y[k] - m(1, 2);
        const double qx = (m(1, 1) * px - m(0, 1) * py) / det;
        const double qy = (-m(1, 0) * px + m(0, 0) * py) / det;
        // A hair of rounding is allowed: leastZoom puts corners exactly on the bound.
        const double tol = 1e-9;
        if (qx < kReach - tol || qx > width - 1 - kReach + tol || qy < kReach - tol ||
            qy > height - 1 - kReach + tol) {
            return false;
        }
    }
    return true;
}

PathPoint cropMargin(double zoom, int width, int height, bool rotates) {
    // One pixel of room is kept for the whole-pixel formats, whose odd shifts grow by one.
    const double halfW = (width - 1) * 0.5;
    const double halfH = (height - 1) * 0.5;
    const double roomX = std::max(0.0, halfW * (1.0 - 1.0 / zoom) - kReach - 1.0);
    const double roomY = std::max(0.0, halfH * (1.0 - 1.0 / zoom) - kReach - 1.0);
    if (!rotates) {
        return {roomX, roomY, kFreeMargin};
    }
    // The library turns about the first pixel: a turn by a moves the middle by about
    // a * halfH along x and a * halfW along y, and a corner by as much again about the middle.
    const double a = 0.125 * std::min(roomX / halfH, roomY / halfW);
    return {roomX - 2.0 * a * halfH, roomY - 2.0 * a * halfW, a};
}

double fixedZoom(const std::vector<double>& leastZooms) {
    double z = 1.0;
    for (double v : leastZooms) {
        z = std::max(z, v);
    }
    return z;
}

std::vector<double> adaptiveZooms(const std::vector<double>& leastZooms, int radius) {
    const long long n = static_cast<long long>(leastZooms.size());
    const long long r = std::max(0, radius);
    std::vector<double> reach(leastZooms.size());
    for (long long i = 0; i < n; ++i) {
        double z = 1.0;
        for (long long j = std::max(0LL, i - r); j <= std::min(n - 1, i + r); ++j) {
            z = std::max(z, leastZooms[static_cast<size_t>(j)]);
        }
        reach[static_cast<size_t>(i)] = z;
    }
    if (r == 0) {
        return reach;
    }
    // Every frame j within r of i has i within its own reach, so reach[j] >= leastZooms[i] and
    // so is their average.
    const double sigma = static_cast<double>(r) / 3.0;
    std::vector<double> out(leastZooms.size());
    for (long long i = 0; i < n; ++i) {
        double sw = 0.0;
        double sz = 0.0;
        for (long long j = std::max(0LL, i - r); j <= std::min(n - 1, i + r); ++j) {
            const double d = static_cast<double>(j - i);
            const double w = std::exp(-d * d / (2.0 * sigma * sigma));
            sw += w;
            sz += w * reach[static_cast<size_t>(j)];
        }
        out[static_cast<size_t>(i)] = std::max(sz / sw, leastZooms[static_cast<size_t>(i)]);
    }
    return out;
}

cv::Matx23d correctionMatrix(const Similarity& applied, double zoom, int width, int height) {
    const double cx = (width - 1) * 0.5;
    const double cy = (height - 1) * 0.5;
    const double co = std::cos(applied.angle);
    const double si = std::sin(applied.angle);
    // p' = c + zoom (R q + t - c)
    return cv::Matx23d(zoom * co, -zoom * si, cx + zoom * (applied.tx - cx), zoom * si, zoom * co,
                       cy + zoom * (applied.ty - cy));
}

}  // namespace tools
}  // namespace qv
