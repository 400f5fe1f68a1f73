#include "Report.h"

#include <cmath>

#include "CommandLine.h"
#include "PathSmoothing.h"

namespace qv {
namespace tools {

namespace {

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string jsonNumber(double v) {
    if (!std::isfinite(v)) {
        return "null";
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

std::string jitterJson(const Jitter& j) {
    return "{\"x_px\": " + jsonNumber(j.x) + ", \"y_px\": " + jsonNumber(j.y) +
           ", \"xy_px\": " + jsonNumber(j.xy) + ", \"angle_rad\": " + jsonNumber(j.angle) + "}";
}

std::string lookaheadText(int lookahead) {
    return lookahead == kLookaheadAll ? "all" : std::to_string(lookahead);
}

}  // namespace

void printSummary(std::FILE* out, const RunReport& r) {
    std::fprintf(out, "frames           %lld (%dx%d, %s, type %d, %s)\n", r.frames, r.width,
                 r.height, r.format.c_str(), r.params.type,
                 r.smoothing.empty() ? ("coefficients " + formatNumber(r.params.xFilterCoeff, 3) +
                                        "/" + formatNumber(r.params.yFilterCoeff, 3) + "/" +
                                        formatNumber(r.params.aFilterCoeff, 3))
                                           .c_str()
                                     : ("smoothing " + r.smoothing).c_str());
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
        const double kept =
            r.inputJitter.xy > 0.0 ? 100.0 * r.outputJitter.xy / r.inputJitter.xy : 0.0;
        std::fprintf(out,
                     "residual jitter  %.3f px/frame in, %.3f px/frame out (%.0f %% left); "
                     "angle %.5f rad in, %.5f rad out\n",
                     r.inputJitter.xy, r.outputJitter.xy, kept, r.inputJitter.angle,
                     r.outputJitter.angle);
        if (std::isfinite(r.panPassThrough)) {
            std::fprintf(out, "pan kept         %.0f %%\n", 100.0 * r.panPassThrough);
        }
    }
    if (!r.stopped.empty()) {
        std::fprintf(out, "stopped          %s\n", r.stopped.c_str());
    }
}

void writeJsonReport(const std::string& path, const RunReport& r) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw ToolError(EXIT_FAILED, "cannot write the report '" + path + "'");
    }
    const quell::JitterquellParams& p = r.params;
    std::fprintf(f, "{\n");
    std::fprintf(f, "  \"input\": %s,\n", jsonString(r.input).c_str());
    std::fprintf(f, "  \"output\": %s,\n", jsonString(r.output).c_str());
    std::fprintf(f, "  \"output_codec\": %s,\n", jsonString(r.outputCodec).c_str());
    std::fprintf(f, "  \"compare\": %s,\n",
                 r.compare.empty() ? "null" : jsonString(r.compare).c_str());
    std::fprintf(f, "  \"plot\": %s,\n", r.plot.empty() ? "null" : jsonString(r.plot).c_str());
    std::fprintf(f, "  \"truth\": %s,\n", r.truth.empty() ? "null" : jsonString(r.truth).c_str());
    std::fprintf(f, "  \"width\": %d,\n  \"height\": %d,\n", r.width, r.height);
    std::fprintf(f, "  \"input_fps\": %s,\n", jsonNumber(r.inputFps).c_str());
    std::fprintf(f, "  \"format\": %s,\n", jsonString(r.format).c_str());
    std::fprintf(f,
                 "  \"parameters\": {\"type\": %d, \"scale_factor\": %d, \"x_offset_limit\": %d, "
                 "\"y_offset_limit\": %d, \"a_offset_limit\": %s, \"x_filter_coeff\": %s, "
                 "\"y_filter_coeff\": %s, \"a_filter_coeff\": %s, \"enable\": %s, "
                 "\"transparent_border\": %s, \"const_x_offset\": %d, \"const_y_offset\": %d, "
                 "\"const_a_offset\": %s, \"smoothing\": %s},\n",
                 p.type, p.scaleFactor, p.xOffsetLimit, p.yOffsetLimit,
                 jsonNumber(p.aOffsetLimit).c_str(), jsonNumber(p.xFilterCoeff).c_str(),
                 jsonNumber(p.yFilterCoeff).c_str(), jsonNumber(p.aFilterCoeff).c_str(),
                 p.enable ? "true" : "false", p.transparentBorder ? "true" : "false",
                 p.constXOffset, p.constYOffset, jsonNumber(p.constAOffset).c_str(),
                 r.smoothing.empty() ? "null" : jsonString(r.smoothing).c_str());
    std::fprintf(f, "  \"frames\": %lld,\n", r.frames);
    std::fprintf(f, "  \"lookahead\": %s,\n",
                 r.lookahead == kLookaheadAll ? "\"all\"" : std::to_string(r.lookahead).c_str());
    std::fprintf(f, "  \"passes\": %d,\n  \"frames_held\": %lld,\n", r.passes, r.framesHeld);
    std::fprintf(f, "  \"crop\": %s,\n", jsonString(r.crop).c_str());
    std::fprintf(f, "  \"zoom\": {\"min\": %s, \"mean\": %s, \"max\": %s},\n",
                 jsonNumber(r.zoomMin).c_str(), jsonNumber(r.zoomMean).c_str(),
                 jsonNumber(r.zoomMax).c_str());
    if (r.uncoveredPixels >= 0) {
        std::fprintf(f, "  \"uncovered_pixels\": %lld,\n", r.uncoveredPixels);
    } else {
        std::fprintf(f, "  \"uncovered_pixels\": null,\n");
    }
    std::fprintf(f,
                 "  \"stabilise_time_us\": {\"mean\": %s, \"median\": %s, \"p95\": %s, "
                 "\"max\": %s},\n",
                 jsonNumber(r.stabiliseMks.mean).c_str(), jsonNumber(r.stabiliseMks.median).c_str(),
                 jsonNumber(r.stabiliseMks.p95).c_str(), jsonNumber(r.stabiliseMks.max).c_str());
    std::fprintf(f, "  \"run_fps\": %s,\n", jsonNumber(r.runFps).c_str());
    std::fprintf(f, "  \"fidelity_psnr_db\": {\"input\": %s, \"output\": %s},\n",
                 jsonNumber(r.inputPsnr).c_str(), jsonNumber(r.outputPsnr).c_str());
    if (r.hasTruth) {
        std::fprintf(
            f, "  \"residual_jitter\": {\"frames\": %lld, \"input\": %s, \"output\": %s},\n",
            r.truthFrames, jitterJson(r.inputJitter).c_str(), jitterJson(r.outputJitter).c_str());
        std::fprintf(f, "  \"pan_pass_through\": %s,\n", jsonNumber(r.panPassThrough).c_str());
    } else {
        std::fprintf(f, "  \"residual_jitter\": null,\n  \"pan_pass_through\": null,\n");
    }
    std::fprintf(f, "  \"stopped\": %s\n",
                 r.stopped.empty() ? "null" : jsonString(r.stopped).c_str());
    std::fprintf(f, "}\n");
    if (std::fclose(f) != 0) {
        throw ToolError(EXIT_FAILED, "cannot write the report '" + path + "'");
    }
}

}  // namespace tools
}  // namespace qv
