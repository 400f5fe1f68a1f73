#pragma once

// The parameters of the stabiliser described once: identifier, name, kind, accepted range,
// construction value and unit. The library's checks and every host (the tools, the GStreamer
// element, the Python module) read their ranges, names and help from this table.
#include <cstdint>

#include "Jitterquell.h"

namespace qv {
namespace quell {

/// How a parameter's float value is read.
enum class ParamKind {
    Integer,  ///< truncated toward zero, then range-checked
    Real,     ///< range-checked as given; NaN is refused
    Boolean   ///< truncated toward zero, then 0 or 1
};

/// One parameter of `JitterquellParams`.
struct ParamInfo {
    JitterquellParam id;
    const char* name;  ///< snake_case name, e.g. "scale_factor"
    ParamKind kind;
    double minValue;           ///< least accepted value (after truncation for whole kinds)
    double maxValue;           ///< greatest accepted value
    double constructionValue;  ///< the value a new `JitterquellOpenCv` starts with
    double recommendedValue;   ///< the value the tools and integrations start with
    const char* unit;          ///< "px", "rad" or "" for none
    bool writable;             ///< false for outputs and reserved fields
    const char* description;   ///< one sentence for help texts
    const char* rangeText;     ///< the accepted range as people read it, e.g. "1 to 8"
};

/// Every parameter in identifier order; count is set to the table's size.
JQ_API const ParamInfo* paramInfos(int& count);

/// The record of a parameter, or null for an unknown identifier.
JQ_API const ParamInfo* paramInfo(JitterquellParam id);

/// A named smoothing strength: the filter coefficient of x, y and angle.
struct SmoothingPreset {
    const char* name;  ///< "light", "normal", "strong", "lock" or "adaptive"
    float coefficient;
};

/// The smoothing presets, in order from light to adaptive; count is set to their number.
JQ_API const SmoothingPreset* smoothingPresets(int& count);

/// The parameters the tools and integrations start from: the construction values with the
/// settings measured as best on shaky clips (type 2, coefficients 0.96).
JQ_API JitterquellParams recommendedParams();

}  // namespace quell
}  // namespace qv
