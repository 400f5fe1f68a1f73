#pragma once

// The live path's exponential filter, one axis at a time: shared by the stabiliser's own cycle
// and the look-ahead smoother at a latency of 0 frames, so that both are the same arithmetic.
namespace qv {
namespace quell {

/// Entries of each ring of recent measured motions; the ring position is masked with 63.
constexpr int kLiveRingLength = 64;
/// Standard deviation of the recent motion at which the adaptive coefficient is highest:
/// source pixels for x and y, radians for the angle.
constexpr double kLiveJitterCapXY = 30.0;
constexpr double kLiveJitterCapA = 0.1;

/// The filter coefficient of one axis: the parameter converted to double, or, when it is 0,
/// the adaptive coefficient of the axis's ring (0.8 for no jitter up to 0.98 at `cap`).
double liveFilterCoefficient(float parameter, const double* ring, double cap);

/// Advances one axis by a measured motion with coefficient c: the raw path `sum` takes the
/// motion, `offset` becomes the compensation (previous smoothed path less the new raw path),
/// and the smoothed path follows, both values moved back by 10000 when it runs beyond that.
void advanceLivePath(double instant, double c, double& sum, double& smooth, double& offset);

}  // namespace quell
}  // namespace qv
