/*
 * Drives the path smoothing by itself, without pictures: a test writes the measured motion of a
 * frame into the instants, calls smoothOffsets and reads the results back through the probe. One
 * call adds the instant to the sum, takes the offset as the smooth value from before the call
 * minus the new sum, and then moves the smooth value to (1 - c) * sum + c * smooth. The
 * coefficient c is the fixed parameter, or, when that is 0, it is derived from the deviation of
 * the last 64 measurements. State carries over from call to call, so the expected numbers depend
 * on the order of the steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "JitterquellOpenCv.h"
#include "Probe.h"

using namespace qv::quell;
using P = JitterquellOpenCvProbe;

namespace {

// A stabiliser just after a reset, with the given filter coefficients in its cycle snapshot.
class Smoothing : public ::testing::Test {
protected:
    void coefficients(float x, float y, float a) {
        P::cycleParams(s).xFilterCoeff = x;
        P::cycleParams(s).yFilterCoeff = y;
        P::cycleParams(s).aFilterCoeff = a;
    }
    // Runs one frame. An axis left out measures 0, so it still writes an entry into its ring.
    void step(double x, double y = 0.0, double a = 0.0) {
        P::instantX(s) = x;
        P::instantY(s) = y;
        P::instantA(s) = a;
        P::smoothOffsets(s);
    }

    JitterquellOpenCv s;
};

TEST_F(Smoothing, AdaptiveCoefficientFollowsTheJitterOfTheRing) {
    // A coefficient of 0 selects the adaptive one for X; Y and A stay fixed. The X coefficient is
    // 0.8 + 0.18 * deviation / 30, so a deviation of 0.496 gives about 0.80298.
    coefficients(0.0f, 0.5f, 0.5f);
    // One 4 and 63 zeros: mean 0.0625, deviation 0.49607837..., c = 0.8029764702249477.
    step(4.0);
    EXPECT_DOUBLE_EQ(P::sumX(s), 4.0);
    EXPECT_DOUBLE_EQ(P::offsetX(s), -4.0);
    EXPECT_DOUBLE_EQ(P::smoothX(s), 0.7880941191002093);
    // Two 4s: c = 0.8041758232721226.
    step(4.0);
    EXPECT_DOUBLE_EQ(P::sumX(s), 8.0);
    // The offset uses the smooth value left by the first step: 0.7880941191002093 - 8 =
    // -7.21190588089979.
    EXPECT_DOUBLE_EQ(P::offsetX(s), -7.21190588089979);
    EXPECT_DOUBLE_EQ(P::smoothX(s), 2.2003596508663485);
    EXPECT_DOUBLE_EQ(P::smoothX(s),
                     (1.0 - 0.8041758232721226) * 8.0 + 0.8041758232721226 * 0.7880941191002093);
}

TEST_F(Smoothing, FixedHalfCoefficient) {
    coefficients(0.5f, 0.5f, 0.5f);
    // Second frame: the sum is 20, the offset 5 - 20 = -15 and the smooth value 0.5 * 20 + 0.5 * 5
    // = 12.5. Y gets the opposite motion and must mirror X exactly.
    const double offsets[] = {-10.0, -15.0, -17.5};
    const double smooths[] = {5.0, 12.5, 21.25};
    const double sums[] = {10.0, 20.0, 30.0};
    for (int i = 0; i < 3; ++i) {
        step(10.0, -10.0);
        EXPECT_DOUBLE_EQ(P::offsetX(s), offsets[i]) << "frame " << i;
        EXPECT_DOUBLE_EQ(P::smoothX(s), smooths[i]) << "frame " << i;
        EXPECT_DOUBLE_EQ(P::sumX(s), sums[i]) << "frame " << i;
        EXPECT_DOUBLE_EQ(P::offsetY(s), -offsets[i]) << "frame " << i;
        EXPECT_DOUBLE_EQ(P::smoothY(s), -smooths[i]) << "frame " << i;
    }
}

TEST_F(Smoothing, FixedCoefficientIsTheFloatParameterWidened) {
    coefficients(0.9f, 0.9f, 0.9f);  // 0.8999999761581421, not 0.9
    // After the first step the smooth value is about 1.00000024, so the second offset is
    // 1.00000024 - 20. A coefficient of exactly 0.9 would give -19.
    const double offsets[] = {-10.0, -18.99999976158142, -27.099999332427984};
    for (int i = 0; i < 3; ++i) {
        step(10.0);
        EXPECT_DOUBLE_EQ(P::offsetX(s), offsets[i]) << "frame " << i;
    }
}

TEST_F(Smoothing, CoefficientOneHoldsThePictureWhereItWasAtTheReset) {
    // With c = 1 the new sum has no weight, so the smooth value stays at its reset value 0 and the
    // offset cancels the whole motion so far.
    coefficients(1.0f, 1.0f, 1.0f);
    step(5.0);
    EXPECT_EQ(P::offsetX(s), -5.0);
    step(5.0);
    EXPECT_EQ(P::offsetX(s), -10.0);
    EXPECT_EQ(P::smoothX(s), 0.0);
}

// The ring decides the coefficient; the resulting coefficient is read back through one path
// step from sum 0 and smooth 100 with the measurement that completes the ring.
struct RingCase {
    const char* name;
    int axis;  // 0 X, 1 Y, 2 A
    double even;
    double odd;
    double coefficient;
};

class AdaptiveRing : public ::testing::TestWithParam<RingCase> {};

// For "alternating_15_y" the ring holds 32 times 15 and 32 times -15, so the deviation is 15, c is
// 0.8 + 0.18 * 15 / 30 = 0.89 and the smooth value ends at 0.11 * 15 + 0.89 * 100 = 90.65. A
// deviation of 40 would give 1.04 and is capped at 0.98.
TEST_P(AdaptiveRing, GivesTheCoefficient) {
    const RingCase& c = GetParam();
    JitterquellOpenCv s;
    P::cycleParams(s).xFilterCoeff = 0.0f;
    P::cycleParams(s).yFilterCoeff = 0.0f;
    P::cycleParams(s).aFilterCoeff = 0.0f;
    double* rings[] = {P::historyX(s), P::historyY(s), P::historyA(s)};
    double* smooths[] = {&P::smoothX(s), &P::smoothY(s), &P::smoothA(s)};
    double* instants[] = {&P::instantX(s), &P::instantY(s), &P::instantA(s)};
    // Position 0 is left out because smoothOffsets writes the instant there before it takes the
    // deviation.
    for (int i = 1; i < 64; ++i) {
        rings[c.axis][i] = (i % 2 == 0) ? c.even : c.odd;
    }
    *smooths[c.axis] = 100.0;
    *instants[c.axis] = c.even;  // written at position 0
    P::smoothOffsets(s);
    EXPECT_NEAR(*smooths[c.axis], (1.0 - c.coefficient) * c.even + c.coefficient * 100.0, 1e-12);
    EXPECT_EQ(P::historyPos(s), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdaptiveRing,
    ::testing::Values(RingCase{"zeros_x", 0, 0.0, 0.0, 0.8},
                      RingCase{"alternating_40_x_capped", 0, 40.0, -40.0, 0.98},
                      RingCase{"alternating_40_y_capped", 1, 40.0, -40.0, 0.98},
                      RingCase{"alternating_15_y", 1, 15.0, -15.0, 0.89},
                      RingCase{"alternating_0_05_angle", 2, 0.05, -0.05, 0.89},
                      RingCase{"alternating_1_angle_capped", 2, 1.0, -1.0, 0.98},
                      RingCase{"constant_7_x", 0, 7.0, 7.0, 0.8}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

TEST_F(Smoothing, TheThreeRingsShareOnePositionThatWrapsAt64) {
    coefficients(0.5f, 0.5f, 0.5f);
    // Starting at the last position makes the first step fill entry 63 and wrap, and the second
    // one fill entry 0.
    P::historyPos(s) = 63;
    step(1.0, 2.0, 0.25);
    EXPECT_EQ(P::historyX(s)[63], 1.0);
    EXPECT_EQ(P::historyY(s)[63], 2.0);
    EXPECT_EQ(P::historyA(s)[63], 0.25);
    EXPECT_EQ(P::historyPos(s), 0);
    step(3.0, 4.0, 0.5);
    EXPECT_EQ(P::historyX(s)[0], 3.0);
    EXPECT_EQ(P::historyY(s)[0], 4.0);
    EXPECT_EQ(P::historyA(s)[0], 0.5);
    EXPECT_EQ(P::historyX(s)[64], 0.0);  // only the first 64 entries form the ring
    EXPECT_EQ(P::historyPos(s), 1);
}

TEST_F(Smoothing, EachAxisUsesItsOwnCoefficient) {
    coefficients(0.5f, 1.0f, 0.0f);
    step(10.0, 10.0, 0.05);
    EXPECT_DOUBLE_EQ(P::smoothX(s), 5.0);
    EXPECT_DOUBLE_EQ(P::smoothY(s), 0.0);
    // Angle ring: one 0.05 and 63 zeros, deviation 0.05 * sqrt(63) / 64, cap 0.1.
    const double deviation = std::sqrt(63.0) / 64.0 * 0.05;
    // 0.17999999999999994 is what 0.98 - 0.8 gives in double, the span between the lowest and the
    // highest adaptive coefficient.
    const double c = deviation * 0.17999999999999994 / 0.1 + 0.8;
    EXPECT_NEAR(P::smoothA(s), (1.0 - c) * 0.05, 1e-15);
    EXPECT_DOUBLE_EQ(P::offsetA(s), -0.05);
}

struct WrapCase {
    const char* name;
    double smooth;
    double sum;
    double instant;
    double offset;
    double newSmooth;
    double newSum;
};

class PathWrap : public ::testing::TestWithParam<WrapCase> {};

// For "positive" the sum becomes 10016, the offset 9999 - 10016 = -17 and the smooth value
// 10007.5. That is beyond 10000, so 10000 is taken from both, leaving 7.5 and 16. The smooth value
// decides, not the sum: in "exactly_10000_stays" the sum reaches 10002 and nothing moves.
TEST_P(PathWrap, MovesBothPathValuesBackTogether) {
    const WrapCase& c = GetParam();
    JitterquellOpenCv s;
    P::cycleParams(s).xFilterCoeff = 0.5f;
    P::cycleParams(s).yFilterCoeff = 0.5f;
    P::cycleParams(s).aFilterCoeff = 0.5f;
    P::smoothX(s) = c.smooth;
    P::sumX(s) = c.sum;
    P::smoothA(s) = c.smooth;
    P::sumA(s) = c.sum;
    P::instantX(s) = c.instant;
    P::instantA(s) = c.instant;
    P::smoothOffsets(s);
    EXPECT_EQ(P::offsetX(s), c.offset);
    EXPECT_EQ(P::smoothX(s), c.newSmooth);
    EXPECT_EQ(P::sumX(s), c.newSum);
    EXPECT_EQ(P::offsetA(s), c.offset);
    EXPECT_EQ(P::smoothA(s), c.newSmooth);
    EXPECT_EQ(P::sumA(s), c.newSum);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathWrap,
    ::testing::Values(WrapCase{"positive", 9999.0, 10010.0, 6.0, -17.0, 7.5, 16.0},
                      WrapCase{"negative", -9999.0, -10010.0, -6.0, 17.0, -7.5, -16.0},
                      WrapCase{"exactly_10000_stays", 9998.0, 10000.0, 2.0, -4.0, 10000.0, 10002.0},
                      WrapCase{"exactly_minus_10000_stays", -9998.0, -10000.0, -2.0, 4.0, -10000.0,
                               -10002.0}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

TEST_F(Smoothing, WrapChangesNoLaterOffset) {
    // Two stabilisers walk the same long pan, one starting near the wrap bound: the
    // offsets agree on every frame although the paths differ by 10000.
    coefficients(0.7f, 0.7f, 0.7f);
    // The far path wraps on the sixth step: its sum is 10008 and its smooth value about 10001.8,
    // so both drop by 10000.
    JitterquellOpenCv far;
    P::cycleParams(far).xFilterCoeff = 0.7f;
    P::smoothX(far) = 9990.0;
    P::sumX(far) = 9990.0;
    bool wrapped = false;
    for (int i = 0; i < 20; ++i) {
        step(3.0);
        P::instantX(far) = 3.0;
        P::smoothOffsets(far);
        wrapped = wrapped || P::sumX(far) < 1000.0;
        EXPECT_NEAR(P::offsetX(far), P::offsetX(s), 1e-9) << "frame " << i;
    }
    // Without a wrap inside the 20 frames the agreement above would prove nothing.
    EXPECT_TRUE(wrapped);
}

}  // namespace
