#pragma once

// What a stabilisation run reports: the summary on standard output and the JSON report.
#include <cstdio>
#include <string>

#include "Jitterquell.h"
#include "Quality.h"

namespace qv {
namespace tools {

struct RunReport {
    std::string input;
    std::string output;
    std::string outputCodec;
    std::string compare;
    std::string plot;
    std::string truth;
    std::string format;
    std::string smoothing;  // preset name, or empty
    std::string stopped;    // why the run stopped early, or empty
    int width{0};
    int height{0};
    int outputWidth{0};  // the output's picture size: the input's unless a codec cropped it
    int outputHeight{0};
    std::string outputNote;  // how the output's size differs from the input's, or empty
    double inputFps{0.0};
    long long frames{0};
    quell::JitterquellParams params;  // as the stabiliser holds them after the run
    TimeStats stabiliseMks;           // per-frame stabilise time, microseconds
    double runFps{0.0};               // frames per second of the whole run
    double inputPsnr{0.0};            // mean PSNR of consecutive luma frames, dB
    double outputPsnr{0.0};
    bool hasTruth{false};
    long long truthFrames{0};  // frames that the jitter measures cover
    Jitter inputJitter;
    Jitter outputJitter;
    double panPassThrough{0.0};  // share of the pan kept; NaN when there is no pan
    int lookahead{0};            // frames of future read, or kLookaheadAll
    int passes{1};               // times the input was read
    std::string crop{"none"};
    double zoomMin{1.0};  // the crop's zoom over the frames
    double zoomMean{1.0};
    double zoomMax{1.0};
    long long framesHeld{0};        // the most pictures held at once waiting for their future
    long long uncoveredPixels{-1};  // output pixels showing uncovered border, -1 unmeasured
};

/// The short human summary.
void printSummary(std::FILE* out, const RunReport& r);
/// Writes the JSON report; throws a ToolError when the file cannot be written.
void writeJsonReport(const std::string& path, const RunReport& r);

}  // namespace tools
}  // namespace qv
