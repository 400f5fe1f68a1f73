#pragma once

// The decoder's own account of a video: the picture size and time of every frame, the
// stream's start and duration and any frame count in its header, read by ffprobe while the tool
// decodes the same file. OpenCV's capture keeps handing back pictures of the first size when a
// stream changes size part-way (two transport streams joined with cat, a concatenated MKV), so the
// sizes come from here.
#include <cstdio>
#include <limits>
#include <string>

#include "ChildProcess.h"

namespace qv {
namespace tools {

/// One decoded frame as ffprobe reports it; time is NaN when the frame has no timestamp.
struct ProbedFrame {
    int width{0};
    int height{0};
    double time{0.0};
};

class FrameProbe {
public:
    FrameProbe() = default;
    ~FrameProbe();
    FrameProbe(const FrameProbe&) = delete;
    FrameProbe& operator=(const FrameProbe&) = delete;

    /// Starts ffprobe on the first video stream of path; false, with `problem` set, when it
    /// cannot be run.
    bool start(const std::string& path, std::string& problem);
    /// The next frame in decoding order; false once ffprobe has no more (or never started).
    bool next(ProbedFrame& frame);
    /// Reads what ffprobe still has to say (the stream's start and duration come last) and
    /// waits for it; `framesLeft` counts the frames it decoded beyond those taken by next().
    /// True when it ended successfully.
    bool finish(long long& framesLeft);
    /// Ends ffprobe early.
    void stop();

    /// The container's start time and duration in seconds; NaN when unknown (or not yet read).
    double startTime() const { return startTime_; }
    double duration() const { return duration_; }
    /// The frame count the container's header gives (AVI, MP4), 0 when it gives none (MKV,
    /// transport streams); known after finish().
    long long announcedFrames() const { return announcedFrames_; }

private:
    ChildProcess child_;
    std::FILE* in_{nullptr};
    std::string line_;  // kept, so that reading a line allocates nothing once it has grown
    double startTime_{std::numeric_limits<double>::quiet_NaN()};
    double duration_{std::numeric_limits<double>::quiet_NaN()};
    long long announcedFrames_{0};
    bool readLine();
    void close();
};

/// Whether a stream that ended without an error ended where its container said it would: false
/// when the last frame ends clearly before the announced duration (the file was cut short or
/// damaged). `lastEnd` is the latest frame time seen plus one frame interval, `interval` that
/// frame interval; NaN values (nothing known) count as complete.
bool endsWhereAnnounced(double startTime, double duration, double lastEnd, double interval);

}  // namespace tools
}  // namespace qv
