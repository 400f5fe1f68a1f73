#pragma once

// Progress on standard error: redrawn in place on a terminal, a plain line every few seconds
// otherwise (a log file or a pipe), nothing when quiet.
#include <chrono>
#include <cstdio>

namespace qv {
namespace tools {

class Progress {
public:
    /// total is the expected frame count, 0 when unknown. stream is normally stderr.
    Progress(long long total, bool quiet, std::FILE* stream = stderr);
    /// Reports that `done` frames are finished; draws at most a few times a second.
    void update(long long done);
    /// Draws the final state and ends the line.
    void finish(long long done);
    /// Ends a line redrawn in place, so that a message can follow on a line of its own.
    void breakLine();

private:
    void draw(long long done, bool final);

    using Clock = std::chrono::steady_clock;
    long long total_;
    bool quiet_;
    bool terminal_;
    std::FILE* stream_;
    Clock::time_point start_;
    Clock::time_point lastDraw_;
    bool drawn_{false};
};

}  // namespace tools
}  // namespace qv
