#pragma once

// A picture of a camera path before and after stabilisation (zero-latency and look-ahead):
// three stacked panels (x, y and angle over the frames), with axes, tick labels, axis titles
// and a legend.
#include <string>
#include <vector>

#include "GroundTruth.h"

namespace qv {
namespace tools {

/// Size of the plot picture in pixels.
constexpr int kPlotWidth = 1200;
constexpr int kPlotHeight = 900;

struct PlotData {
    std::string title;
    std::vector<Pose> raw;         // camera path of the input
    std::vector<Pose> stabilised;  // camera path of the zero-latency output
    std::vector<Pose> lookahead;   // camera path of the look-ahead output, or empty
    std::string rawLabel{"input (raw camera path)"};
    std::string stabilisedLabel{"zero-latency path"};
    std::string lookaheadLabel{"look-ahead path"};
};

/// Draws the plot and writes it as PNG; throws a ToolError when the file cannot be written.
void writePathPlot(const std::string& path, const PlotData& data);

}  // namespace tools
}  // namespace qv
