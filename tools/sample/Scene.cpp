/*
 * Makes a repeatable shaky clip in two stages. cameraPath turns the settings into one pose per
 * frame; the SceneRenderer constructor then uses those poses to size and paint one large still
 * picture and to choose the moving objects. After that, render only samples the picture through a
 * frame's pose and draws the objects on top, keeping nothing between calls, so frames can be
 * rendered in any order. The path and the scene use separate random generators, both started from
 * the seed. The order of the draws is part of the result: adding or moving one changes what
 * follows it in the same generator.
 */
#include "Scene.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace qv {
namespace tools {

namespace {

const double kPi = 3.141592653589793;

// Shake of one axis: x[i] = k x[i-1] + sqrt(1 - k^2) sigma n[i] keeps the standard deviation
// sigma; k is 0.6 for the quick shake, 0.95 for the slow sway of a hand-held camera.
std::vector<double> shake(cv::RNG& rng, int frames, double sigma, bool handheld) {
    // A larger k carries more of the previous value over, so less fresh noise is needed to hold
    // the spread. For the quick shake sqrt(1 - 0.36) is exactly 0.8, hence the literal; for the
    // sway sqrt(1 - 0.9025) is about 0.31.
    const double k = handheld ? 0.95 : 0.6;
    const double spread = handheld ? std::sqrt(1.0 - k * k) : 0.8;
    std::vector<double> v(static_cast<size_t>(frames));
    // The first value is drawn at the full sigma, so the shake has its final spread from frame 0
    // instead of growing from rest. That is why the loop leaves x alone at i = 0.
    double x = sigma * rng.gaussian(1.0);
    for (int i = 0; i < frames; ++i) {
        if (i > 0) {
            x = k * x + spread * sigma * rng.gaussian(1.0);
        }
        v[static_cast<size_t>(i)] = x;
    }
    return v;
}

// The upper bound of an integer uniform() is exclusive, so the channels run from 0 to 255.
cv::Scalar randomColour(cv::RNG& rng) {
    return cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
}

// Smooth noise with features of about `scale` pixels, added to acc with weight `weight`.
void addNoise(cv::RNG& rng, cv::Mat& acc, int scale, double weight) {
    // One random value per `scale` pixels, plus three spare cells for the rounded-down division
    // and the crop below. With 700 columns and scale 96 that is 7 + 3 = 10 cells, or 960 pixels,
    // enough for a crop from 96 to 796.
    cv::Mat coarse(acc.rows / scale + 3, acc.cols / scale + 3, CV_32FC3);
    rng.fill(coarse, cv::RNG::NORMAL, cv::Scalar::all(0.0), cv::Scalar::all(1.0));
    cv::Mat fine;
    cv::resize(coarse, fine, cv::Size(coarse.cols * scale, coarse.rows * scale), 0, 0,
               cv::INTER_CUBIC);
    // The crop starts one cell in, away from the edge where the cubic interpolation lacks real
    // neighbours.
    acc += fine(cv::Rect(scale, scale, acc.cols, acc.rows)) * weight;
}

// Coordinates come back in sixteenths of a pixel, 10.5 becoming 168, so they must be drawn with a
// shift of 4 as drawShape does.
std::vector<cv::Point> polygon(const std::vector<cv::Point2d>& corners) {
    std::vector<cv::Point> pts;
    for (const cv::Point2d& c : corners) {
        // 4 fraction bits for sub-pixel drawing.
        pts.emplace_back(static_cast<int>(std::lround(c.x * 16)),
                         static_cast<int>(std::lround(c.y * 16)));
    }
    return pts;
}

// The corners run around the outline in order, which keeps the polygon convex and stops its closed
// outline from crossing itself. With y pointing down, a positive angle turns clockwise on the
// screen.
std::vector<cv::Point2d> turnedRectangle(cv::Point2d centre, double w, double h, double a) {
    const double c = std::cos(a);
    const double s = std::sin(a);
    std::vector<cv::Point2d> out;
    const double xs[4] = {-w / 2, w / 2, w / 2, -w / 2};
    const double ys[4] = {-h / 2, -h / 2, h / 2, h / 2};
    for (int k = 0; k < 4; ++k) {
        out.emplace_back(centre.x + c * xs[k] - s * ys[k], centre.y + s * xs[k] + c * ys[k]);
    }
    return out;
}

// The corners must form a convex polygon, because fillConvexPoly relies on it; the triangles and
// rectangles passed here do. A thickness of 0 leaves the shape without an outline.
void drawShape(cv::Mat& img, const std::vector<cv::Point2d>& corners, const cv::Scalar& fill,
               const cv::Scalar& outline, int thickness) {
    const std::vector<cv::Point> pts = polygon(corners);
    cv::fillConvexPoly(img, pts, fill, cv::LINE_AA, 4);
    if (thickness > 0) {
        cv::polylines(img, pts, true, outline, thickness, cv::LINE_AA, 4);
    }
}

// Paints from back to front: what is drawn later covers what is there. The number of shapes and
// labels follows the area, so a larger picture also takes more random draws.
cv::Mat renderWorld(cv::RNG& rng, int cols, int rows) {
    // Background: colour noise at three scales, large blobs strongest.
    cv::Mat acc(rows, cols, CV_32FC3, cv::Scalar::all(0.0));
    addNoise(rng, acc, 96, 1.0);
    addNoise(rng, acc, 24, 0.6);
    addNoise(rng, acc, 6, 0.35);
    cv::Mat world;
    // Centres the noise on mid grey and saturates to 0..255: a sum of 2 gives 204, while 4 would
    // give 280 and is cut to 255.
    acc.convertTo(world, CV_8UC3, 38.0, 128.0);

    // Regular structure: a brick wall and a checker board somewhere in the scene.
    const int brick = 14;
    // max(1, ...) keeps the upper bound above the lower one for a tiny picture. Starting in the
    // first half and spanning a third, the wall ends by about five sixths of the width.
    const cv::Rect wall(rng.uniform(0, std::max(1, cols / 2)),
                        rng.uniform(0, std::max(1, rows / 2)), cols / 3, rows / 4);
    for (int y = wall.y; y < wall.y + wall.height; y += brick) {
        // Every second row starts 14 pixels further left, half of the 28-pixel brick period, which
        // staggers the joints. A start left of the picture is harmless, since OpenCV clips the
        // rectangle. The bricks are 2 pixels smaller than their spacing, so the noise shows
        // through as mortar.
        const int shift = ((y - wall.y) / brick) % 2 == 0 ? 0 : brick;
        for (int x = wall.x - shift; x < wall.x + wall.width; x += 2 * brick) {
            cv::rectangle(world, cv::Rect(x, y, 2 * brick - 2, brick - 2),
                          cv::Scalar(60, 80, 150 + rng.uniform(0, 60)), cv::FILLED);
        }
    }
    const int cell = 9;
    const cv::Rect board(rng.uniform(0, std::max(1, cols * 2 / 3)),
                         rng.uniform(0, std::max(1, rows * 2 / 3)), cols / 5, rows / 5);
    for (int y = board.y; y < board.y + board.height; y += cell) {
        for (int x = board.x; x < board.x + board.width; x += cell) {
            // The parity of column plus row picks the shade: cell (0, 0) is light, and its
            // neighbours (1, 0) and (0, 1) are dark.
            if (((x - board.x) / cell + (y - board.y) / cell) % 2 == 0) {
                cv::rectangle(world, cv::Rect(x, y, cell, cell), cv::Scalar::all(235), cv::FILLED);
            } else {
                cv::rectangle(world, cv::Rect(x, y, cell, cell), cv::Scalar::all(25), cv::FILLED);
            }
        }
    }

    // Shapes of many sizes: corners and edges for the feature tracker at every scale.
    const int shapes = std::max(20, cols * rows / 2500);
    for (int i = 0; i < shapes; ++i) {
        // Drawing the logarithm evenly makes each doubling of size equally likely, so small shapes
        // are not crowded out. Half of the sizes fall below sqrt(5 * 70), about 19 pixels.
        const double size = std::exp(rng.uniform(std::log(5.0), std::log(70.0)));
        const cv::Point2d centre(rng.uniform(0.0, static_cast<double>(cols)),
                                 rng.uniform(0.0, static_cast<double>(rows)));
        const cv::Scalar fill = randomColour(rng);
        // A nearly black or nearly white outline gives an edge even where the random fill
        // resembles the background.
        const cv::Scalar outline =
            rng.uniform(0, 2) == 0 ? cv::Scalar::all(10) : cv::Scalar::all(245);
        const int thickness = rng.uniform(0, 3);
        // Of the four equally likely values, 2 and 3 both reach the default, so about half of the
        // shapes are rectangles.
        switch (rng.uniform(0, 4)) {
            case 0:
                // Here size is the diameter: size * 8 is half of it in sixteenths, so size 10
                // gives 80, a radius of 5 pixels.
                cv::circle(
                    world,
                    cv::Point(static_cast<int>(centre.x * 16), static_cast<int>(centre.y * 16)),
                    static_cast<int>(size * 8), fill, cv::FILLED, cv::LINE_AA, 4);
                break;
            case 1: {
                const double a = rng.uniform(0.0, kPi);
                std::vector<cv::Point2d> tri;
                for (int k = 0; k < 3; ++k) {
                    // Steps of 2.1 radians are close to a third of a turn (2.094), so the triangle
                    // is nearly equilateral.
                    tri.emplace_back(centre.x + size * 0.6 * std::cos(a + k * 2.1),
                                     centre.y + size * 0.6 * std::sin(a + k * 2.1));
                }
                drawShape(world, tri, fill, outline, thickness);
                break;
            }
            default:
                // Angles up to half a turn cover every orientation, as a rectangle turned by half
                // a turn lies on itself.
                drawShape(world,
                          turnedRectangle(centre, size, size * rng.uniform(0.3, 1.0),
                                          rng.uniform(0.0, kPi)),
                          fill, outline, thickness);
                break;
        }
    }
    for (int i = 0; i < shapes / 4; ++i) {
        const cv::Point a(rng.uniform(0, cols), rng.uniform(0, rows));
        // The far end may lie outside the picture; cv::line clips it.
        const cv::Point b(a.x + rng.uniform(-80, 80), a.y + rng.uniform(-80, 80));
        cv::line(world, a, b, randomColour(rng), rng.uniform(1, 4), cv::LINE_AA);
    }
    const int words = std::max(4, cols * rows / 30000);
    for (int i = 0; i < words; ++i) {
        char label[16];
        // The label has six characters, such as "QF-042", and fits the buffer with its terminator.
        std::snprintf(label, sizeof label, "%c%c-%03d", 'A' + rng.uniform(0, 26),
                      'A' + rng.uniform(0, 26), rng.uniform(0, 1000));
        cv::putText(world, label, cv::Point(rng.uniform(0, cols), rng.uniform(0, rows)),
                    cv::FONT_HERSHEY_SIMPLEX, rng.uniform(0.4, 1.4),
                    rng.uniform(0, 2) == 0 ? cv::Scalar::all(15) : cv::Scalar::all(240),
                    rng.uniform(1, 3), cv::LINE_AA);
    }
    // A slight blur, as a lens gives: no detail finer than the pixel grid aliases when the
    // camera moves by fractions of a pixel.
    cv::GaussianBlur(world, world, cv::Size(0, 0), 0.6);
    return world;
}

}  // namespace

// The axes are drawn one after the other from one generator. A sigma of 0 still uses up its draws,
// so switching off the x and y jitter leaves the rotation as it was, but another frame count moves
// the start of the y and angle sequences. Changing only the pan keeps the shake. The added 1 gives
// seed 0 a non-zero generator state.
std::vector<Pose> cameraPath(const SampleSettings& s) {
    cv::RNG rng(s.seed * 0x9E3779B97F4A7C15ull + 1);
    const std::vector<double> jx = shake(rng, s.frames, s.jitter, s.handheld);
    const std::vector<double> jy = shake(rng, s.frames, s.jitter, s.handheld);
    const std::vector<double> ja = shake(rng, s.frames, s.rotation * kPi / 180.0, s.handheld);
    std::vector<Pose> path(static_cast<size_t>(s.frames));
    for (int i = 0; i < s.frames; ++i) {
        const size_t k = static_cast<size_t>(i);
        // The pan grows linearly and the shake is added to it: at 0.5 pixels per frame, frame 100
        // sits 50 pixels along plus its shake. Frame 0 is shaken too, so it is not the reference
        // view itself.
        path[k] = {s.panX * i + jx[k], s.panY * i + jy[k], ja[k]};
    }
    return path;
}

SceneRenderer::SceneRenderer(const SampleSettings& settings, const std::vector<Pose>& path)
    : settings_(settings), path_(path) {
    // The scene must cover what every frame sees: the frame corners taken back into the
    // reference view.
    const int w = settings.width;
    const int h = settings.height;
    // The bounds begin with the reference view itself, so it is covered even when the whole path
    // lies to one side of it.
    double minX = 0.0;
    double minY = 0.0;
    double maxX = w - 1.0;
    double maxY = h - 1.0;
    for (const Pose& pose : path_) {
        const Similarity t = toSimilarity(pose, w, h);
        const double c = std::cos(t.angle);
        const double s = std::sin(t.angle);
        for (const cv::Point2d q : {cv::Point2d(0, 0), cv::Point2d(w - 1.0, 0),
                                    cv::Point2d(0, h - 1.0), cv::Point2d(w - 1.0, h - 1.0)}) {
            // Undoes the frame's motion by subtracting the shift and then turning back. Without
            // rotation, tx = 50 takes the left corner to -50, so the scene must reach 50 pixels
            // further left. The four corners are enough, because a turned rectangle lies within
            // the bounds of its corners.
            const double x = c * (q.x - t.tx) + s * (q.y - t.ty);
            const double y = -s * (q.x - t.tx) + c * (q.y - t.ty);
            minX = std::min(minX, x);
            minY = std::min(minY, y);
            maxX = std::max(maxX, x);
            maxY = std::max(maxY, y);
        }
    }
    const double pad = 16.0;
    // Rounding down keeps the origin whole and the margin at least 16 pixels. With minX = -50.3
    // the floor is -51 and the origin 67, which puts that point at world column 16.7.
    origin_ = cv::Point2d(pad - std::floor(minX), pad - std::floor(minY));
    // The final 1 turns a distance between pixel positions into a count. With minX = -50.3 and
    // maxX = 639 this gives 639 + 51 + 32 + 1 = 723 columns.
    const int cols = static_cast<int>(std::ceil(maxX) - std::floor(minX) + 2 * pad) + 1;
    const int rows = static_cast<int>(std::ceil(maxY) - std::floor(minY) + 2 * pad) + 1;

    // This generator starts from other constants than the one in cameraPath, so the scene does not
    // repeat the numbers of the shake. The objects draw from it after the picture is painted, so
    // changing their number leaves the background and the earlier objects unchanged.
    cv::RNG rng(settings.seed * 0xD1B54A32D192ED03ull + 7);
    world_ = renderWorld(rng, cols, rows);

    const double unit = std::min(w, h);
    for (int i = 0; i < settings.objects; ++i) {
        MovingObject o;
        o.shape = i % 3;
        o.size = unit * rng.uniform(0.06, 0.11);
        o.colour = randomColour(rng);
        // A centre within 0.3 to 0.7 of the width and a reach of at most 0.3 keep the object's
        // middle inside the reference view. The camera's own motion can still carry it out of a
        // frame.
        o.centre = cv::Point2d(w * rng.uniform(0.3, 0.7), h * rng.uniform(0.3, 0.7));
        o.reach = cv::Point2d(w * rng.uniform(0.15, 0.3), h * rng.uniform(0.12, 0.25));
        // At 0.02 to 0.06 radians per frame, one swing takes about 314 down to 105 frames.
        // Separate speeds for x and y make the path a curve rather than a straight line.
        o.speed[0] = rng.uniform(0.02, 0.06);
        o.speed[1] = rng.uniform(0.02, 0.06);
        o.phase[0] = rng.uniform(0.0, 2 * kPi);
        o.phase[1] = rng.uniform(0.0, 2 * kPi);
        o.spin = rng.uniform(-0.05, 0.05);
        objects_.push_back(o);
    }
}

// The index must lie within the path given to the constructor, as the access is not range-checked.
void SceneRenderer::render(int index, cv::Mat& out) const {
    const int w = settings_.width;
    const int h = settings_.height;
    const Pose& pose = path_[static_cast<size_t>(index)];
    const Similarity t = toSimilarity(pose, w, h);
    const double c = std::cos(t.angle);
    const double s = std::sin(t.angle);
    // Frame pixel q shows reference pixel R^T (q - t), which is world pixel that + origin.
    const cv::Matx23d frameToWorld(c, s, -(c * t.tx + s * t.ty) + origin_.x, -s, c,
                                   -(-s * t.tx + c * t.ty) + origin_.y);
    // create() keeps the existing buffer when size and type already match, so a caller that reuses
    // one Mat avoids an allocation per frame.
    out.create(h, w, CV_8UC3);
    // The matrix already leads from frame pixels to world pixels; WARP_INVERSE_MAP tells OpenCV
    // so, as it would otherwise invert it first.
    cv::warpAffine(world_, out, frameToWorld, cv::Size(w, h),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);

    // Moving objects follow their own paths in the scene and are filmed by the same camera.
    for (const MovingObject& o : objects_) {
        // The position follows from the index alone, with no state carried over from the previous
        // frame.
        const cv::Point2d p(o.centre.x + o.reach.x * std::sin(o.speed[0] * index + o.phase[0]),
                            o.centre.y + o.reach.y * std::sin(o.speed[1] * index + o.phase[1]));
        // This goes the opposite way to the warp matrix: from a reference-view point to its place
        // in the frame, turning first and then shifting. origin_ plays no part, because objects
        // are kept in reference-view pixels.
        const cv::Point2d q(c * p.x - s * p.y + t.tx, s * p.x + c * p.y + t.ty);
        // Adding the camera angle makes the object tilt with the background, on top of its own
        // spin.
        const double turn = o.spin * index + t.angle;
        switch (o.shape) {
            case 0:
                cv::circle(out, cv::Point(static_cast<int>(q.x * 16), static_cast<int>(q.y * 16)),
                           static_cast<int>(o.size * 8), o.colour, cv::FILLED, cv::LINE_AA, 4);
                cv::circle(out, cv::Point(static_cast<int>(q.x * 16), static_cast<int>(q.y * 16)),
                           static_cast<int>(o.size * 8), cv::Scalar::all(0), 2, cv::LINE_AA, 4);
                break;
            case 1:
                drawShape(out, turnedRectangle(q, o.size, o.size, turn), o.colour,
                          cv::Scalar::all(250), 2);
                break;
            default:
                drawShape(out, turnedRectangle(q, o.size * 1.6, o.size * 0.35, turn), o.colour,
                          cv::Scalar::all(0), 2);
                break;
        }
    }
}

}  // namespace tools
}  // namespace qv
