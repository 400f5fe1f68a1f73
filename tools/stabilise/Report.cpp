/*
 * Renders a finished run record twice: as aligned text lines on an open stream and as a JSON
 * object saved to a path. Both functions only read the record, so they can run in either order
 * once the run has filled it in. Optional text lines are left out when they do not apply, while
 * the JSON keeps the same top-level keys and puts null where there is no value. A report that
 * cannot be written ends in a ToolError, raised only after the file has been closed.
 */
#include "Report.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CommandLine.h"
#include "PathSmoothing.h"

namespace qv {
namespace tools {

namespace {

using Json = nlohmann::ordered_json;

// A number to six significant digits, so that a float parameter reads 0.96 and not
// 0.9599999785423279; null when it is not finite.
Json number(double v) {
    // JSON has no NaN or infinity, and a run without a pan does pass NaN here.
    if (!std::isfinite(v)) {
        return nullptr;
    }
    // Parsing the rounded text back keeps the JSON value a number; returning the text itself would
    // put a quoted string in the report.
    return std::strtod(formatNumber(v, 6).c_str(), nullptr);
}

// A text, or null when it is empty (an output that was not asked for).
Json textOrNull(const std::string& s) {
    // Both branches are made Json explicitly because nullptr and a string give the conditional no
    // sensible common type.
    return s.empty() ? Json(nullptr) : Json(s);
}

// A list made up entirely of pairs that start with a string becomes a JSON object, here with the
// unit in each key. A value that is not finite turns to null alone and leaves its neighbours
// intact.
Json jitterJson(const Jitter& j) {
    return {{"x_px", number(j.x)},
            {"y_px", number(j.y)},
            {"xy_px", number(j.xy)},
            {"angle_rad", number(j.angle)}};
}

// The constant for the whole clip is a marker and no frame count, so it must not be printed as a
// number.
std::string lookaheadText(int lookahead) {
    return lookahead == kLookaheadAll ? "all" : std::to_string(lookahead);
}

}  // namespace

void printSummary(std::FILE* out, const RunReport& r) {
    // The temporary strings behind c_str() live until the end of the whole fprintf expression, so
    // the pointers stay valid for the call. Moving one into a variable beforehand would leave it
    // dangling.
    std::fprintf(out, "frames           %lld (%dx%d, %s, type %d, %s)\n", r.frames, r.width,
                 r.height, r.format.c_str(), r.params.type,
                 r.smoothing.empty() ? ("coefficients " + formatNumber(r.params.xFilterCoeff, 3) +
                                        "/" + formatNumber(r.params.yFilterCoeff, 3) + "/" +
                                        formatNumber(r.params.aFilterCoeff, 3))
                                           .c_str()
                                     : ("smoothing " + r.smoothing).c_str());
    // Either setting brings both lines: a crop with a look-ahead of 0 still prints "0 frames",
    // because it also reads the input twice.
    if (r.lookahead != 0 || r.crop != "none") {
        std::fprintf(out, "look-ahead       %s frames, %d pass%s, %lld frames held at most\n",
                     lookaheadText(r.lookahead).c_str(), r.passes, r.passes == 1 ? "" : "es",
                     r.framesHeld);
        std::fprintf(out, "crop             %s, zoom %.3f (%.3f to %.3f), %lld uncovered pixels\n",
                     r.crop.c_str(), r.zoomMean, r.zoomMin, r.zoomMax, r.uncoveredPixels);
    }
    std::fprintf(out, "stabilise time   mean %.0f us, median %.0f us, p95 %.0f us, max %.0f us\n",
                 r.stabiliseMks.mean, r.stabiliseMks.median, r.stabiliseMks.p95,
                 r.stabiliseMks.max);
    std::fprintf(out, "whole run        %.1f frames/s\n", r.runFps);
    std::fprintf(out, "fidelity         %.2f dB in, %.2f dB out (PSNR of consecutive frames)\n",
                 r.inputPsnr, r.outputPsnr);
    if (r.hasTruth) {
        // Jitter of 2.0 px in and 0.5 px out gives 25 % left. A perfectly still input would divide
        // by zero, so it counts as 0 %.
        const double kept =
            r.inputJitter.xy > 0.0 ? 100.0 * r.outputJitter.xy / r.inputJitter.xy : 0.0;
        std::fprintf(out,
                     "residual jitter  %.3f px/frame in, %.3f px/frame out (%.0f %% left); "
                     "angle %.5f rad in, %.5f rad out\n",
                     r.inputJitter.xy, r.outputJitter.xy, kept, r.inputJitter.angle,
                     r.outputJitter.angle);
        // The share is NaN when the true path has no pan, and then the line is dropped.
        if (std::isfinite(r.panPassThrough)) {
            std::fprintf(out, "pan kept         %.0f %%\n", 100.0 * r.panPassThrough);
        }
    }
    if (!r.stopped.empty()) {
        std::fprintf(out, "stopped          %s\n", r.stopped.c_str());
    }
}

// The keys appear in the order of these assignments because the ordered JSON type keeps insertion
// order.
void writeJsonReport(const std::string& path, const RunReport& r) {
    const quell::JitterquellParams& p = r.params;
    Json report;
    report["input"] = r.input;
    report["output"] = r.output;
    report["output_codec"] = r.outputCodec;
    report["compare"] = textOrNull(r.compare);
    report["plot"] = textOrNull(r.plot);
    report["truth"] = textOrNull(r.truth);
    report["width"] = r.width;
    report["height"] = r.height;
    report["output_width"] = r.outputWidth;
    report["output_height"] = r.outputHeight;
    report["output_note"] = textOrNull(r.outputNote);
    report["input_fps"] = number(r.inputFps);
    report["format"] = r.format;
    report["parameters"] = {{"type", p.type},
                            {"scale_factor", p.scaleFactor},
                            {"x_offset_limit", p.xOffsetLimit},
                            {"y_offset_limit", p.yOffsetLimit},
                            {"a_offset_limit", number(p.aOffsetLimit)},
                            {"x_filter_coeff", number(p.xFilterCoeff)},
                            {"y_filter_coeff", number(p.yFilterCoeff)},
                            {"a_filter_coeff", number(p.aFilterCoeff)},
                            {"enable", p.enable},
                            {"transparent_border", p.transparentBorder},
                            {"const_x_offset", p.constXOffset},
                            {"const_y_offset", p.constYOffset},
                            {"const_a_offset", number(p.constAOffset)},
                            {"smoothing", textOrNull(r.smoothing)}};
    report["frames"] = r.frames;
    // The value is either the string "all" or an integer, so a reader of the report must accept
    // both.
    report["lookahead"] = r.lookahead == kLookaheadAll ? Json("all") : Json(r.lookahead);
    report["passes"] = r.passes;
    report["frames_held"] = r.framesHeld;
    report["crop"] = r.crop;
    report["zoom"] = {
        {"min", number(r.zoomMin)}, {"mean", number(r.zoomMean)}, {"max", number(r.zoomMax)}};
    // Zero is a real measurement, a fully covered output; only a negative count means that nothing
    // was measured.
    report["uncovered_pixels"] = r.uncoveredPixels >= 0 ? Json(r.uncoveredPixels) : Json(nullptr);
    report["stabilise_time_us"] = {{"mean", number(r.stabiliseMks.mean)},
                                   {"median", number(r.stabiliseMks.median)},
                                   {"p95", number(r.stabiliseMks.p95)},
                                   {"max", number(r.stabiliseMks.max)}};
    report["run_fps"] = number(r.runFps);
    report["fidelity_psnr_db"] = {{"input", number(r.inputPsnr)}, {"output", number(r.outputPsnr)}};
    if (r.hasTruth) {
        report["residual_jitter"] = {{"frames", r.truthFrames},
                                     {"input", jitterJson(r.inputJitter)},
                                     {"output", jitterJson(r.outputJitter)}};
        report["pan_pass_through"] = number(r.panPassThrough);
    } else {
        report["residual_jitter"] = nullptr;
        report["pan_pass_through"] = nullptr;
    }
    report["stopped"] = textOrNull(r.stopped);

    // File names need not be UTF-8; bytes that are not become U+FFFD so that the report
    // stays valid JSON.
    const std::string text = report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    // The text is complete before this call empties an existing report, so a failure while
    // building it leaves the old file untouched.
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw ToolError(EXIT_FAILED, "cannot write the report '" + path + "'");
    }
    // The result is kept instead of thrown at once, so that the file is closed first.
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first in the condition so that it runs even after a failed write; buffered
    // bytes may also fail only when it flushes them.
    if (std::fclose(f) != 0 || !written) {
        throw ToolError(EXIT_FAILED, "cannot write the report '" + path + "'");
    }
}

}  // namespace tools
}  // namespace qv
