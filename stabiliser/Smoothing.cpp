// Offset smoothing: accumulated camera path, exponential filter, compensation.
#include <algorithm>
#include <cmath>

#include "JitterquellOpenCv.h"
#include "LiveSmoothing.h"

namespace qv {
namespace quell {

namespace {

constexpr int kRingLength = kLiveRingLength;

// Coefficient that grows with the jitter of the ring: 0.8 for none, up to 0.98 at a
// population standard deviation of `cap` or more. Sums run in position order so that the
// result does not depend on how the loops are compiled.
double adaptiveCoefficient(const double* ring, double cap) {
    double mean = 0.0;
    for (int i = 0; i < kRingLength; ++i) {
        mean += ring[i];
    }
    mean *= 0.015625;
    double variance = 0.0;
    for (int i = 0; i < kRingLength; ++i) {
        const double deviation = ring[i] - mean;
        variance += deviation * deviation;
    }
    variance *= 0.015625;
    const double v = std::min(cap, std::max(0.0, std::sqrt(variance)));
    return (v - 0.0) * 0.17999999999999994 / cap + 0.8;
}

}  // namespace

double liveFilterCoefficient(float parameter, const double* ring, double cap) {
    const double c = static_cast<double>(parameter);
    return c == 0.0 ? adaptiveCoefficient(ring, cap) : c;
}

// Advances one axis: the raw path takes the measurement, the compensation is the distance
// from the raw path to the previous smoothed path, and the smoothed path follows. Both path
// values move back by the same 10000 when the smoothed one runs beyond it, which changes no
// later compensation (every compensation is their difference and the filter is linear).
void advanceLivePath(double instant, double c, double& sum, double& smooth, double& offset) {
    sum += instant;
    offset = smooth - sum;
    smooth = (1.0 - c) * sum + c * smooth;
    if (std::fabs(smooth) > 10000.0) {
        if (smooth < 0.0) {
            smooth += 10000.0;
            sum += 10000.0;
        } else {
            smooth -= 10000.0;
            sum -= 10000.0;
        }
    }
}

void JitterquellOpenCv::smoothOffsets() {
    historyX[historyPos] = instantX;
    historyY[historyPos] = instantY;
    historyA[historyPos] = instantA;
    historyPos = static_cast<uint8_t>((historyPos + 1) & (kRingLength - 1));

    const double cX = liveFilterCoefficient(cycleParams.xFilterCoeff, historyX, kLiveJitterCapXY);
    const double cY = liveFilterCoefficient(cycleParams.yFilterCoeff, historyY, kLiveJitterCapXY);
    const double cA = liveFilterCoefficient(cycleParams.aFilterCoeff, historyA, kLiveJitterCapA);

    advanceLivePath(instantX, cX, sumX, smoothX, offsetX);
    advanceLivePath(instantY, cY, sumY, smoothY, offsetY);
    advanceLivePath(instantA, cA, sumA, smoothA, offsetA);
}

}  // namespace quell
}  // namespace qv
