#pragma once

// Command line of jitterquell-stabilise.
#include <string>
#include <vector>

#include "Crop.h"
#include "Frame.h"
#include "Jitterquell.h"

namespace qv {
namespace tools {

/// One library parameter as the user or the tool's defaults set it.
struct ParamSetting {
    quell::JitterquellParam id;
    float value;
    std::string option;  // the option that set it ("--scale"), empty for a tool default
    std::string text;    // the value as typed
};

struct StabiliseOptions {
    std::string input;
    std::string output;
    std::string compare;  // side-by-side video, or empty
    std::string report;   // JSON report, or empty
    std::string plot;     // PNG plot, or empty
    std::string truth;    // ground truth CSV, or empty
    quell::Fourcc format{quell::YUV24};
    bool quiet{false};
    bool help{false};
    std::string smoothing;         // the preset chosen, or empty
    int lookahead{kLookaheadAll};  // frames of future the path smoothing reads, or kLookaheadAll
                                   // (the default); 0 is the library's zero-latency path
    CropMode crop{CropMode::None};
    std::vector<ParamSetting> settings;  // tool defaults first, then the user's, in order
};

/// The most frames of future `--lookahead` takes: every one is a picture held in memory.
constexpr int kMostLookahead = 1000;

/// The tool's defaults, chosen by measurement on shaky sample clips (see the README).
std::vector<ParamSetting> toolDefaults();

/// Parses the command line; throws a ToolError for anything it cannot accept. Parameter
/// values are checked later by the library itself (applyParameters).
StabiliseOptions parseOptions(int argc, char** argv);

/// Sets every parameter on the stabiliser in order; throws a usage error naming the option,
/// the parameter and the library's accepted range for the first value the library refuses.
void applyParameters(quell::Jitterquell& stabiliser, const std::vector<ParamSetting>& settings);

/// The library's name of a parameter, as the messages use it ("scale factor").
const char* parameterName(quell::JitterquellParam id);

/// The help text as written, with {range:name}, {default:name} and {preset:name} fields that
/// stabiliseUsage fills from the library's parameter table.
extern const char* kStabiliseUsage;

/// The help text with the table's ranges, defaults and presets filled in.
std::string stabiliseUsage();

}  // namespace tools
}  // namespace qv
