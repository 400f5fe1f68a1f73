// The one table of the stabiliser's parameters, and the smoothing presets the hosts offer.
#include <cfloat>

#include "JitterquellParamTable.h"

namespace qv {
namespace quell {

namespace {

// Minus 2^31 is a power of two, so a float carries it exactly. The upper end has no such luck:
// floats just below 2^31 lie 128 apart, and 2147483647 would round up to 2^31, which no int32
// holds.
constexpr double kIntMin = -2147483648.0;
// The largest float that truncates to an int32: parameters travel as float.
constexpr double kIntMaxAsFloat = 2147483520.0;

// Identifier order; the reserved fields and outputs are read-only.
const ParamInfo kParams[] = {
    {SCALE_FACTOR, "scale_factor", ParamKind::Integer, 1, 8, 1, 1, "", true,
     "Processing downscale factor: motion is measured on a picture this many times smaller.",
     "1 to 8"},
    {X_OFFSET_LIMIT, "x_offset_limit", ParamKind::Integer, 1, 1024, 150, 150, "px", true,
     "Largest horizontal motion measured between two frames, in source pixels.",
     "1 to 1024 pixels"},
    {Y_OFFSET_LIMIT, "y_offset_limit", ParamKind::Integer, 1, 1024, 150, 150, "px", true,
     "Largest vertical motion measured between two frames, in source pixels.", "1 to 1024 pixels"},
    {A_OFFSET_LIMIT, "a_offset_limit", ParamKind::Real, 0, 89, 0.2f, 0.2f, "rad", true,
     "Largest rotation measured between two frames, in radians.", "0 to 89 radians"},
    {X_FILTER_COEFF, "x_filter_coeff", ParamKind::Real, 0, 1, 0, 0.96f, "", true,
     "Horizontal smoothing coefficient: higher is steadier, 1 holds the first view, 0 adapts "
     "to the jitter.",
     "0 (adaptive) to 1"},
    {Y_FILTER_COEFF, "y_filter_coeff", ParamKind::Real, 0, 1, 0, 0.96f, "", true,
     "Vertical smoothing coefficient: higher is steadier, 1 holds the first view, 0 adapts to "
     "the jitter.",
     "0 (adaptive) to 1"},
    {A_FILTER_COEFF, "a_filter_coeff", ParamKind::Real, 0, 1, 0, 0.96f, "", true,
     "Rotation smoothing coefficient: higher is steadier, 1 holds the first view, 0 adapts to "
     "the jitter.",
     "0 (adaptive) to 1"},
    {ENABLE, "enable", ParamKind::Boolean, 0, 1, 1, 1, "", true,
     "Stabilisation on; off passes frames through unchanged.", "0 or 1"},
    {TRANSPARENT_BORDER, "transparent_border", ParamKind::Boolean, 0, 1, 1, 1, "", true,
     "Uncovered border keeps the previous output's pixels; off clears it to zero.", "0 or 1"},
    {CONST_X_OFFSET, "const_x_offset", ParamKind::Integer, kIntMin, kIntMaxAsFloat, 0, 0, "px",
     true, "Constant horizontal shift added to every frame, in pixels.",
     "whole pixels from -2147483648 to 2147483520"},
    {CONST_Y_OFFSET, "const_y_offset", ParamKind::Integer, kIntMin, kIntMaxAsFloat, 0, 0, "px",
     true, "Constant vertical shift added to every frame, in pixels.",
     "whole pixels from -2147483648 to 2147483520"},
    {CONST_A_OFFSET, "const_a_offset", ParamKind::Real, -FLT_MAX, FLT_MAX, 0, 0, "rad", true,
     "Constant rotation about the centre added to every frame, in radians.",
     "a finite number of radians"},
    {INSTANT_X_OFFSET, "instant_x_offset", ParamKind::Integer, kIntMin, kIntMaxAsFloat, 0, 0, "px",
     false, "Output: horizontal compensation applied to the last frame, in pixels.", "read-only"},
    {INSTANT_Y_OFFSET, "instant_y_offset", ParamKind::Integer, kIntMin, kIntMaxAsFloat, 0, 0, "px",
     false, "Output: vertical compensation applied to the last frame, in pixels.", "read-only"},
    {INSTANT_A_OFFSET, "instant_a_offset", ParamKind::Real, -FLT_MAX, FLT_MAX, 0, 0, "rad", false,
     "Output: rotation compensation applied to the last frame, in radians.", "read-only"},
    {TYPE, "type", ParamKind::Integer, 0, 2, 2, 2, "", true,
     "Motion estimation: 0 shift by FFT, 1 shift by feature tracking, 2 shift and rotation by "
     "feature tracking.",
     "0 (FFT shift), 1 (shift) or 2 (shift and rotation)"},
    {RESERVED_17, "reserved_17", ParamKind::Real, -FLT_MAX, FLT_MAX, 0, 0, "", false,
     "Reserved: carried and reported only.", "read-only"},
    {RESERVED_18, "reserved_18", ParamKind::Real, -FLT_MAX, FLT_MAX, 0, 0, "", false,
     "Reserved: carried and reported only.", "read-only"},
    {PROCESSING_TIME_MKS, "processing_time_mks", ParamKind::Integer, kIntMin, kIntMaxAsFloat, 0, 0,
     "us", false, "Output: duration of the last stabilise call, in microseconds.", "read-only"},
    {RESERVED_20, "reserved_20", ParamKind::Integer, kIntMin, kIntMaxAsFloat, 0, 0, "", false,
     "Reserved: carried and reported only.", "read-only"},
};

// Taken from the array itself, so a new row also widens the bound that paramInfo checks. It is 20
// now, with RESERVED_20 in the last row at index 19.
constexpr int kParamCount = static_cast<int>(sizeof(kParams) / sizeof(kParams[0]));

// Measured by scripts/tune_defaults.sh: normal is the least jitter that still keeps most of a
// slow pan; strong leaves less shake but lets a pan lag behind.
const SmoothingPreset kPresets[] = {
    {"light", 0.9f}, {"normal", 0.96f}, {"strong", 0.98f}, {"lock", 1.0f}, {"adaptive", 0.0f},
};

}  // namespace

// Hands out the static table itself, so the pointer stays valid and the caller frees nothing.
// validRecord walks it this way to range-check the writable rows of a record.
const ParamInfo* paramInfos(int& count) {
    count = kParamCount;
    return kParams;
}

// Finds a row by position, without comparing its id, so the rows must stay in identifier order
// with no gaps: a row inserted or moved would give later identifiers the wrong limits. setParam
// relies on the null result to refuse unknown identifiers, and getParam turns it into -1.
const ParamInfo* paramInfo(JitterquellParam id) {
    const int index = static_cast<int>(id) - 1;
    // Identifier 0 gives index -1 and 21 gives 20, one past the last row; both are refused before
    // the table is touched.
    if (index < 0 || index >= kParamCount) {
        return nullptr;
    }
    return &kParams[index];
}

// Like paramInfos, returns static storage with its length. Each value fits the 0 to 1 range of the
// filter coefficient rows, where the 0 of "adaptive" selects smoothing by jitter.
const SmoothingPreset* smoothingPresets(int& count) {
    count = static_cast<int>(sizeof(kPresets) / sizeof(kPresets[0]));
    return kPresets;
}

// Builds on the record's own initial values and overrides some of them. The numbers repeat the
// last one before the unit in their kParams rows and are not read from there, so a change must be
// made in both places.
JitterquellParams recommendedParams() {
    JitterquellParams params;
    // About 11.5 degrees; estimateOpticalFlow clamps the angle between two frames to it.
    params.aOffsetLimit = 0.2f;
    // setParam refuses the reserved fields and validRecord skips them, so whatever a record holds
    // here passes init unchecked.
    params.reserved17 = 0.0f;
    params.reserved18 = 0.0f;
    // The same float as the "normal" preset, so an exact comparison with that preset matches.
    params.xFilterCoeff = 0.96f;
    params.yFilterCoeff = 0.96f;
    params.aFilterCoeff = 0.96f;
    // The type for which estimateOpticalFlow keeps the measured angle; with TYPE_2D or TYPE_2D_FFT
    // it reports zero rotation.
    params.type = TYPE_3D;
    return params;
}

}  // namespace quell
}  // namespace qv
