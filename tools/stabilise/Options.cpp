#include "Options.h"

#include "CommandLine.h"
#include "PathSmoothing.h"
#include "PixelPacking.h"

namespace qv {
namespace tools {

using namespace quell;

namespace {

struct ParamInfo {
    JitterquellParam id;
    const char* name;
    const char* accepted;
};

const ParamInfo kParams[] = {
    {SCALE_FACTOR, "scale factor", "1 to 8"},
    {X_OFFSET_LIMIT, "horizontal offset limit", "1 to 1024 pixels"},
    {Y_OFFSET_LIMIT, "vertical offset limit", "1 to 1024 pixels"},
    {A_OFFSET_LIMIT, "angle offset limit", "0 to 89 radians"},
    {X_FILTER_COEFF, "horizontal filter coefficient", "0 (adaptive) to 1"},
    {Y_FILTER_COEFF, "vertical filter coefficient", "0 (adaptive) to 1"},
    {A_FILTER_COEFF, "angle filter coefficient", "0 (adaptive) to 1"},
    {ENABLE, "enable", "0 or 1"},
    {TRANSPARENT_BORDER, "transparent border", "0 or 1"},
    {CONST_X_OFFSET, "constant horizontal offset", "whole pixels within 32 bits"},
    {CONST_Y_OFFSET, "constant vertical offset", "whole pixels within 32 bits"},
    {CONST_A_OFFSET, "constant angle offset", "a finite number of radians"},
    {TYPE, "type", "0 (FFT shift), 1 (shift) or 2 (shift and rotation)"},
};

const ParamInfo* findParam(JitterquellParam id) {
    for (const ParamInfo& p : kParams) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

// Smoothing presets: the filter coefficients of x, y and angle.
struct Preset {
    const char* name;
    float x;
    float y;
    float a;
};

// Chosen from the measurements of scripts/tune_defaults.sh: normal is the least jitter that
// still keeps 85 % of a slow pan; strong leaves less shake but lets a pan lag behind.
const Preset kPresets[] = {
    {"light", 0.9f, 0.9f, 0.9f},      // 11 % of the shake left, pans kept
    {"normal", 0.96f, 0.96f, 0.96f},  // 5.5 % left, 88 % of a slow pan kept
    {"strong", 0.98f, 0.98f, 0.98f},  // 3.9 % left, a pan lags (76 % kept)
    {"lock", 1.0f, 1.0f, 1.0f},       // holds the first view
    {"adaptive", 0.0f, 0.0f, 0.0f},   // the library's own choice, 19 % left
};

}  // namespace

const char* kStabiliseUsage =
    "Usage: jitterquell-stabilise IN OUT [options]\n"
    "\n"
    "Stabilises the video IN (any video OpenCV reads) into OUT; the container follows OUT's\n"
    "extension: .mp4 (H.264), .mkv (FFV1, lossless) or .avi (Motion JPEG).\n"
    "\n"
    "Stabiliser:\n"
    "  --type N           0 FFT shift, 1 shift, 2 shift and rotation (default 2)\n"
    "  --scale N          processing downscale factor, 1..8 (default 1)\n"
    "  --smoothing NAME   light (0.90), normal (0.96, the default), strong (0.98: steadier,\n"
    "                     but a pan lags), lock (1: holds the first view) or adaptive (0: the\n"
    "                     library adapts the coefficient to the recent shake)\n"
    "  --coeff C          filter coefficient of x, y and angle, 0 (adaptive) to 1 (default\n"
    "                     0.96); higher is steadier and follows pans more slowly\n"
    "  --x-coeff C, --y-coeff C, --a-coeff C   the same for one axis\n"
    "  --limit N          largest measured motion between two frames, x and y, 1..1024 pixels\n"
    "                     (default 150)\n"
    "  --x-limit N, --y-limit N   the same for one axis\n"
    "  --a-limit RAD      largest measured rotation between two frames, 0..89 radians\n"
    "                     (default 0.2)\n"
    "  --border MODE      keep (uncovered edges keep the previous frame, default) or clear\n"
    "  --const-x N, --const-y N   constant shift added to the compensation, pixels\n"
    "  --const-a RAD      constant rotation about the centre, radians\n"
    "  --lookahead N      smooth the camera path with N frames of the future as well as the\n"
    "                     past (0..1000, holding N frames; 0 is the live zero-latency path),\n"
    "                     or all: read IN twice, measuring first (the default); the path is\n"
    "                     a Gaussian average over c / (1 - c) frames of the coefficient c\n"
    "                     (24 for 0.96; adaptive smooths as 0.96, lock holds the first view)\n"
    "  --crop MODE        none (default), fixed (one zoom that hides the uncovered border of\n"
    "                     every frame) or adaptive (a zoom that varies smoothly); a crop reads\n"
    "                     IN twice\n"
    "  --pass-through     stabilisation off: frames pass unchanged (for comparison)\n"
    "  --format NAME      pixel format handed to the stabiliser: YUV24 (default), NV12, NV21,\n"
    "                     YU12, YV12, YUYV, UYVY, GRAY, RGB24 or BGR24\n"
    "\n"
    "Output:\n"
    "  --compare FILE     also write the source and the result side by side\n"
    "  --report FILE      write a JSON report: timing, fidelity, residual jitter\n"
    "  --plot FILE        draw the camera path before and after as a PNG\n"
    "  --truth FILE       ground truth CSV of IN (as jitterquell-sample writes it): adds the\n"
    "                     residual jitter to the summary and the true path to the plot\n"
    "  --quiet            no progress and no summary\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 done, 1 a file could not be read or written or processing stopped,\n"
    "2 a bad command line, 130 interrupted (what was written stays playable).\n";

// Type 2 with the normal preset left the least shake of every setting measured while keeping
// a slow pan; a smaller scale factor and the offset limits changed nothing but speed.
std::vector<ParamSetting> toolDefaults() {
    return {
        {TYPE, 2.0f, "", "2"},
        {SCALE_FACTOR, 1.0f, "", "1"},
        {X_FILTER_COEFF, 0.96f, "", "0.96"},
        {Y_FILTER_COEFF, 0.96f, "", "0.96"},
        {A_FILTER_COEFF, 0.96f, "", "0.96"},
        {X_OFFSET_LIMIT, 150.0f, "", "150"},
        {Y_OFFSET_LIMIT, 150.0f, "", "150"},
        {A_OFFSET_LIMIT, 0.2f, "", "0.2"},
    };
}

const char* parameterName(JitterquellParam id) {
    const ParamInfo* p = findParam(id);
    return p != nullptr ? p->name : "parameter";
}

StabiliseOptions parseOptions(int argc, char** argv) {
    StabiliseOptions o;
    o.settings = toolDefaults();
    ArgumentReader args(argc, argv);
    std::vector<std::string> positional;

    const auto number = [&](const std::string& option) {
        const std::string text = args.value();
        double v = 0.0;
        if (!parseNumber(text, v)) {
            throw ToolError(EXIT_USAGE, "option " + option + ": '" + text + "' is not a number");
        }
        return std::make_pair(static_cast<float>(v), text);
    };
    const auto set = [&](std::initializer_list<JitterquellParam> ids) {
        const std::string option = "--" + args.name();
        const auto [value, text] = number(option);
        for (JitterquellParam id : ids) {
            o.settings.push_back({id, value, option, text});
        }
    };

    while (args.next()) {
        const std::string& n = args.name();
        if (!args.isOption()) {
            positional.push_back(n);
            if (positional.size() > 2) {
                args.unknown();
            }
        } else if (n == "help") {
            o.help = true;
            return o;
        } else if (n == "type") {
            set({TYPE});
        } else if (n == "scale") {
            set({SCALE_FACTOR});
        } else if (n == "coeff") {
            set({X_FILTER_COEFF, Y_FILTER_COEFF, A_FILTER_COEFF});
        } else if (n == "x-coeff") {
            set({X_FILTER_COEFF});
        } else if (n == "y-coeff") {
            set({Y_FILTER_COEFF});
        } else if (n == "a-coeff") {
            set({A_FILTER_COEFF});
        } else if (n == "limit") {
            set({X_OFFSET_LIMIT, Y_OFFSET_LIMIT});
        } else if (n == "x-limit") {
            set({X_OFFSET_LIMIT});
        } else if (n == "y-limit") {
            set({Y_OFFSET_LIMIT});
        } else if (n == "a-limit") {
            set({A_OFFSET_LIMIT});
        } else if (n == "const-x") {
            set({CONST_X_OFFSET});
        } else if (n == "const-y") {
            set({CONST_Y_OFFSET});
        } else if (n == "const-a") {
            set({CONST_A_OFFSET});
        } else if (n == "smoothing") {
            const std::string name = args.value();
            const Preset* chosen = nullptr;
            std::string names;
            for (const Preset& p : kPresets) {
                names += names.empty() ? "" : ", ";
                names += p.name;
                if (lowerCase(name) == p.name) {
                    chosen = &p;
                }
            }
            if (chosen == nullptr) {
                throw ToolError(EXIT_USAGE, "option --smoothing: unknown preset '" + name +
                                                "' (use " + names + ")");
            }
            o.smoothing = chosen->name;
            o.settings.push_back({X_FILTER_COEFF, chosen->x, "--smoothing", chosen->name});
            o.settings.push_back({Y_FILTER_COEFF, chosen->y, "--smoothing", chosen->name});
            o.settings.push_back({A_FILTER_COEFF, chosen->a, "--smoothing", chosen->name});
        } else if (n == "border") {
            const std::string mode = lowerCase(args.value());
            if (mode != "keep" && mode != "clear") {
                throw ToolError(EXIT_USAGE,
                                "option --border: '" + mode + "' is neither keep nor clear");
            }
            o.settings.push_back(
                {TRANSPARENT_BORDER, mode == "keep" ? 1.0f : 0.0f, "--border", mode});
        } else if (n == "pass-through") {
            o.settings.push_back({ENABLE, 0.0f, "--pass-through", "0"});
        } else if (n == "format") {
            const std::string name = args.value();
            if (!parseFormat(name, o.format)) {
                throw ToolError(EXIT_USAGE, "option --format: unknown format '" + name + "' (use " +
                                                formatNames() + ")");
            }
        } else if (n == "lookahead") {
            const std::string text = args.value();
            long long frames = 0;
            if (lowerCase(text) == "all") {
                o.lookahead = kLookaheadAll;
            } else if (parseInteger(text, frames) && frames >= 0 && frames <= kMostLookahead) {
                o.lookahead = static_cast<int>(frames);
            } else {
                throw ToolError(EXIT_USAGE, "option --lookahead: '" + text +
                                                "' is neither a whole number of frames from 0 to " +
                                                std::to_string(kMostLookahead) + " nor all");
            }
        } else if (n == "crop") {
            const std::string text = args.value();
            if (!parseCropMode(text, o.crop)) {
                throw ToolError(EXIT_USAGE, "option --crop: unknown mode '" + text +
                                                "' (use none, fixed or adaptive)");
            }
        } else if (n == "compare") {
            o.compare = args.value();
        } else if (n == "report") {
            o.report = args.value();
        } else if (n == "plot") {
            o.plot = args.value();
        } else if (n == "truth") {
            o.truth = args.value();
        } else if (n == "quiet") {
            o.quiet = true;
        } else {
            args.unknown();
        }
    }
    if (o.lookahead != 0 || o.crop != CropMode::None) {
        // The look-ahead path is applied by the tool, which moves the picture as the library
        // does for its own compensation; the library's constant rotation turns about another
        // point and has no place in it.
        for (const ParamSetting& s : o.settings) {
            if (s.id == CONST_A_OFFSET && s.value != 0.0f) {
                throw ToolError(EXIT_USAGE,
                                "option --const-a: not available with --lookahead or --crop");
            }
        }
    }
    if (positional.size() < 2) {
        throw ToolError(EXIT_USAGE, positional.empty() ? "no input and output given (try --help)"
                                                       : "no output given (try --help)");
    }
    o.input = positional[0];
    o.output = positional[1];
    return o;
}

void applyParameters(Jitterquell& stabiliser, const std::vector<ParamSetting>& settings) {
    for (const ParamSetting& s : settings) {
        if (!stabiliser.setParam(s.id, s.value)) {
            const ParamInfo* info = findParam(s.id);
            std::string message = "Can't set " + std::string(parameterName(s.id)) + " " + s.text;
            if (info != nullptr) {
                message += " (accepted: " + std::string(info->accepted) + ")";
            }
            throw ToolError(EXIT_USAGE,
                            s.option.empty() ? message : "option " + s.option + ": " + message);
        }
    }
}

}  // namespace tools
}  // namespace qv
