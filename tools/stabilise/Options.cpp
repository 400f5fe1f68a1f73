/*
 * Turns the stabiliser's command line into a StabiliseOptions and hands its parameters to the
 * library. Parameters travel as an ordered list: toolDefaults fills the start, parseOptions
 * appends an entry for each parameter an option sets, and applyParameters sets them one by one, so
 * a later entry for a parameter is set after an earlier one. Every entry keeps the option and the
 * text it came from, which lets refusal name them in an error. The help text and the range checks
 * read the library's own table, so a changed range or default needs no edit here.
 */
#include "Options.h"

#include <cstdio>

#include "CommandLine.h"
#include "JitterquellParamTable.h"
#include "PathSmoothing.h"
#include "PixelPacking.h"

namespace qv {
namespace tools {

using namespace quell;

namespace {

// The parameters the tool sets, with the words its messages use for them. Ranges, defaults
// and presets come from the library's table (JitterquellParamTable.h).
struct ParamWords {
    JitterquellParam id;
    const char* name;
};

// Searched by id, so the order is free. An id without a row is still usable, but messages then
// call it just "parameter".
const ParamWords kParamWords[] = {
    {SCALE_FACTOR, "scale factor"},
    {X_OFFSET_LIMIT, "horizontal offset limit"},
    {Y_OFFSET_LIMIT, "vertical offset limit"},
    {A_OFFSET_LIMIT, "angle offset limit"},
    {X_FILTER_COEFF, "horizontal filter coefficient"},
    {Y_FILTER_COEFF, "vertical filter coefficient"},
    {A_FILTER_COEFF, "angle filter coefficient"},
    {ENABLE, "enable"},
    {TRANSPARENT_BORDER, "transparent border"},
    {CONST_X_OFFSET, "constant horizontal offset"},
    {CONST_Y_OFFSET, "constant vertical offset"},
    {CONST_A_OFFSET, "constant angle offset"},
    {TYPE, "type"},
};

// A table value as the help text and the settings show it: "0.96", "150", "0.2".
std::string valueText(double value) {
    // The value passes through float, the type in which settings reach the library. %g then keeps
    // six significant digits, so the float nearest to 0.96, about 0.95999998, still prints as
    // "0.96".
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(static_cast<float>(value)));
    return text;
}

// The usage text with every {range:name}, {default:name} and {preset:name} replaced by the
// table's range text, recommended value and preset coefficient.
std::string expandTableFields(std::string text) {
    int paramCount = 0;
    const quell::ParamInfo* params = paramInfos(paramCount);
    int presetCount = 0;
    const SmoothingPreset* presets = smoothingPresets(presetCount);
    // Each search starts at `open`, which by then lies behind the text just inserted, so braces
    // inside a replacement are not expanded again.
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open)) {
        const size_t close = text.find('}', open);
        const size_t colon = text.find(':', open);
        // An opening brace without a closing one, or without a colon before it, ends the expansion
        // and leaves the rest of the text as it stands.
        if (close == std::string::npos || colon == std::string::npos || colon > close) {
            break;
        }
        // For "{default:type}" the field is "default" and the name "type".
        const std::string field = text.substr(open + 1, colon - open - 1);
        const std::string name = text.substr(colon + 1, close - colon - 1);
        // Stays in the text when neither table knows the name, which makes a misspelt field
        // visible in the help.
        std::string value = "?";
        // On a matching parameter name, "range" gives the range text and any other field the
        // recommended value. Preset fields pass through here too, but the loop below runs later
        // and its match wins.
        for (int i = 0; i < paramCount; ++i) {
            if (name == params[i].name) {
                value =
                    field == "range" ? params[i].rangeText : valueText(params[i].recommendedValue);
            }
        }
        for (int i = 0; i < presetCount && field == "preset"; ++i) {
            if (name == presets[i].name) {
                value = valueText(presets[i].coefficient);
            }
        }
        text.replace(open, close + 1 - open, value);
        open += value.size();
    }
    return text;
}

}  // namespace

// This is the raw template; stabiliseUsage returns the readable text. A brace written here is
// taken as the start of a field, and field names must match the tables exactly. The look-ahead
// figures are typed by hand: 0..1000 has to agree with kMostLookahead, and 24 is 0.96 / (1 -
// 0.96).
const char* kStabiliseUsage =
    "Usage: jitterquell-stabilise IN OUT [options]\n"
    "\n"
    "Stabilises the video IN (any video OpenCV reads) into OUT; the container follows OUT's\n"
    "extension: .mp4 (H.264), .mkv (FFV1, lossless) or .avi (Motion JPEG). An odd picture\n"
    "size is kept in .mkv and .avi; H.264 crops it by one pixel.\n"
    "\n"
    "Stabiliser:\n"
    "  --type N           motion estimation: {range:type};\n"
    "                     default {default:type}\n"
    "  --scale N          processing downscale factor, {range:scale_factor} (default "
    "{default:scale_factor})\n"
    "  --smoothing NAME   light ({preset:light}), normal ({preset:normal}, the default), strong "
    "({preset:strong}: steadier,\n"
    "                     but a pan lags), lock ({preset:lock}: holds the first view) or adaptive "
    "({preset:adaptive}: the\n"
    "                     library adapts the coefficient to the recent shake)\n"
    "  --coeff C          filter coefficient of x, y and angle, {range:x_filter_coeff} (default\n"
    "                     {default:x_filter_coeff}); higher is steadier and follows pans more "
    "slowly\n"
    "  --x-coeff C, --y-coeff C, --a-coeff C   the same for one axis\n"
    "  --limit N          largest measured motion between two frames, x and y, "
    "{range:x_offset_limit}\n"
    "                     (default {default:x_offset_limit})\n"
    "  --x-limit N, --y-limit N   the same for one axis\n"
    "  --a-limit RAD      largest measured rotation between two frames, {range:a_offset_limit}\n"
    "                     (default {default:a_offset_limit})\n"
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

std::string stabiliseUsage() {
    return expandTableFields(kStabiliseUsage);
}

// The recommended column of the table: type 2 with the normal preset left the least shake of
// every setting measured while keeping a slow pan; a smaller scale factor and the offset
// limits changed nothing but speed.
std::vector<ParamSetting> toolDefaults() {
    std::vector<ParamSetting> defaults;
    // Only these parameters get a starting value from the tool. The enable switch, the border mode
    // and the constant offsets are not in the list, so the library's own values hold unless an
    // option sets them.
    for (JitterquellParam id : {TYPE, SCALE_FACTOR, X_FILTER_COEFF, Y_FILTER_COEFF, A_FILTER_COEFF,
                                X_OFFSET_LIMIT, Y_OFFSET_LIMIT, A_OFFSET_LIMIT}) {
        // The lookup result is used without a test, so every id listed above must have an entry in
        // the library's table.
        const double value = paramInfo(id)->recommendedValue;
        defaults.push_back({id, static_cast<float>(value), "", valueText(value)});
    }
    return defaults;
}

// The returned text is a string literal, so the pointer stays valid for the whole run.
const char* parameterName(JitterquellParam id) {
    for (const ParamWords& p : kParamWords) {
        if (p.id == id) {
            return p.name;
        }
    }
    return "parameter";
}

namespace {

// The usage error for a value the stabiliser does not accept, with the range it does.
ToolError refusal(const ParamSetting& s, const std::string& problem = "") {
    // Two forms: without a problem text the message names the parameter, as in "Can't set scale
    // factor 99"; with one it quotes the typed text, as in "'1.5' is not a whole number". The
    // error is returned rather than thrown, so the throw stays visible at the caller.
    std::string message = problem.empty()
                              ? "Can't set " + std::string(parameterName(s.id)) + " " + s.text
                              : "'" + s.text + "' " + problem;
    // The accepted range is added only when the table knows the parameter.
    if (const quell::ParamInfo* info = quell::paramInfo(s.id)) {
        message += " (accepted: " + std::string(info->rangeText) + ")";
    }
    // A setting that came from an option is prefixed with it, giving "option --scale: Can't set
    // scale factor 99 ..."; one without an option name gets the bare message.
    return ToolError(EXIT_USAGE,
                     s.option.empty() ? message : "option " + s.option + ": " + message);
}

// Whole-number parameters take whole numbers only: "1.5" or "0x2" would otherwise be cut to
// 1 or read as hexadecimal. The range is checked on the number as typed, since the float
// that carries it to the library may round a value just outside the range into it.
void checkWholeNumber(const ParamSetting& s) {
    const quell::ParamInfo* info = quell::paramInfo(s.id);
    // Real-valued parameters, and ids the table lacks, pass here unchecked. For them the answer of
    // setParam in applyParameters decides.
    if (info == nullptr || info->kind == quell::ParamKind::Real) {
        return;
    }
    long long whole = 0;
    if (!parseInteger(s.text, whole)) {
        throw refusal(s, "is not a whole number");
    }
    // Both ends of the range are accepted. The comparison uses double because a float cannot hold
    // every whole number: 16777217 would already become 16777216.
    if (static_cast<double>(whole) < info->minValue ||
        static_cast<double>(whole) > info->maxValue) {
        throw refusal(s);
    }
}

}  // namespace

// Walks through the arguments once, appending settings as they come, and then makes the checks
// that need the whole command line. Throws a usage error at the first problem. The ranges of
// real-valued parameters are not checked here but when applyParameters hands them over.
StabiliseOptions parseOptions(int argc, char** argv) {
    StabiliseOptions o;
    // The defaults have to go in first, so that whatever the user gives comes after them.
    o.settings = toolDefaults();
    ArgumentReader args(argc, argv);
    std::vector<std::string> positional;

    // Reads the current option's value and returns it twice: as the float for the library and as
    // typed, for messages and for the whole-number check.
    const auto number = [&](const std::string& option) {
        const std::string text = args.value();
        double v = 0.0;
        if (!parseNumber(text, v)) {
            throw ToolError(EXIT_USAGE, "option " + option + ": '" + text + "' is not a number");
        }
        return std::make_pair(static_cast<float>(v), text);
    };
    // Reads one value and appends it once per id: "--limit 20" adds a horizontal and a vertical
    // entry, both carrying "--limit" and "20". A following "--x-limit 30" then adds another
    // horizontal entry behind them.
    const auto set = [&](std::initializer_list<JitterquellParam> ids) {
        // The reader gives the name without its dashes, so they are put back for messages.
        const std::string option = "--" + args.name();
        const auto [value, text] = number(option);
        for (JitterquellParam id : ids) {
            o.settings.push_back({id, value, option, text});
            // Checked at once, while the entry still holds the text as typed; the float alone
            // could no longer show that "1.5" was entered.
            checkWholeNumber(o.settings.back());
        }
    };

    while (args.next()) {
        const std::string& n = args.name();
        if (!args.isOption()) {
            positional.push_back(n);
            // A third plain argument is one too many and is handed to unknown().
            if (positional.size() > 2) {
                args.unknown();
            }
        } else if (n == "help") {
            args.flag();
            // Returns before the test for input and output, so both names can be empty here. A
            // caller has to look at help before using them.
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
            const SmoothingPreset* chosen = nullptr;
            std::string names;
            int presetCount = 0;
            const SmoothingPreset* presets = smoothingPresets(presetCount);
            // The loop goes on after a match, so that the list of names for the error message is
            // complete. Only the typed name is lower-cased, which means that the names in the
            // preset table must be lower case to be found.
            for (int i = 0; i < presetCount; ++i) {
                names += names.empty() ? "" : ", ";
                names += presets[i].name;
                if (lowerCase(name) == presets[i].name) {
                    chosen = &presets[i];
                }
            }
            if (chosen == nullptr) {
                throw ToolError(EXIT_USAGE, "option --smoothing: unknown preset '" + name +
                                                "' (use " + names + ")");
            }
            o.smoothing = chosen->name;
            // A preset is just three coefficient entries at this place in the list, so order
            // matters: in "--smoothing strong --x-coeff 0.9" the 0.9 comes after the preset, while
            // in the reverse order the preset's value comes last. The preset name serves as the
            // text, so a refusal shows the word the user chose.
            for (JitterquellParam id : {X_FILTER_COEFF, Y_FILTER_COEFF, A_FILTER_COEFF}) {
                o.settings.push_back({id, chosen->coefficient, "--smoothing", chosen->name});
            }
        } else if (n == "border") {
            const std::string mode = lowerCase(args.value());
            if (mode != "keep" && mode != "clear") {
                throw ToolError(EXIT_USAGE,
                                "option --border: '" + mode + "' is neither keep nor clear");
            }
            o.settings.push_back(
                {TRANSPARENT_BORDER, mode == "keep" ? 1.0f : 0.0f, "--border", mode});
        } else if (n == "pass-through") {
            args.flag();
            // The enable switch gets an entry only here; without --pass-through the list does not
            // mention it.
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
            // The word "all" is tried before the number. The range is tested on the long long,
            // ahead of the cast, so a huge number cannot wrap into an accepted one; -1, 1001 and
            // "abc" all end in the same message.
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
            args.flag();
            o.quiet = true;
        } else {
            args.unknown();
        }
    }
    // Tested after the loop, because --const-a may stand before or after --lookahead and --crop.
    // With the look-ahead default of "all" that the usage text gives, --const-a needs an explicit
    // --lookahead 0 and no crop.
    if (o.lookahead != 0 || o.crop != CropMode::None) {
        // The look-ahead path is applied by the tool, which moves the picture as the library
        // does for its own compensation; the library's constant rotation turns about another
        // point and has no place in it.
        for (const ParamSetting& s : o.settings) {
            // A constant angle of 0 adds no turn, so it is let through.
            if (s.id == CONST_A_OFFSET && s.value != 0.0f) {
                throw ToolError(EXIT_USAGE,
                                "option --const-a: not available with --lookahead or --crop");
            }
        }
    }
    // Comes last, so a bad option is reported ahead of a missing file name.
    if (positional.size() < 2) {
        throw ToolError(EXIT_USAGE, positional.empty() ? "no input and output given (try --help)"
                                                       : "no output given (try --help)");
    }
    o.input = positional[0];
    o.output = positional[1];
    return o;
}

// Sets the entries in list order and stops at the first one the library refuses; those before it
// have already been set. A refusal becomes a usage error naming the option and the accepted range,
// which is how an out-of-range real value such as a filter coefficient gets reported.
void applyParameters(Jitterquell& stabiliser, const std::vector<ParamSetting>& settings) {
    for (const ParamSetting& s : settings) {
        if (!stabiliser.setParam(s.id, s.value)) {
            throw refusal(s);
        }
    }
}

}  // namespace tools
}  // namespace qv
