/*
 * Prints how far a run has got, with its speed and the time left or elapsed. Updates are dropped
 * until enough time has passed since the last drawing, while the final call draws regardless.
 * Whether the stream is a terminal is settled once at construction and decides both the interval
 * and the line style. A flag remembers whether an unfinished line is on screen, so that other
 * messages can first move off it.
 */
#include "Progress.h"

#include <unistd.h>

namespace qv {
namespace tools {

namespace {

// Seconds as m:ss, or h:mm:ss for long runs.
void formatDuration(double seconds, char* buf, size_t size) {
    // The negated test also catches NaN, and the upper limit is 100 hours.
    if (!(seconds >= 0.0) || seconds > 360000.0) {
        std::snprintf(buf, size, "--:--");
        return;
    }
    // Rounding comes before the split into fields, so 59.6 seconds prints as 1:00 and not 0:60.
    const long s = static_cast<long>(seconds + 0.5);
    if (s >= 3600) {
        std::snprintf(buf, size, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        std::snprintf(buf, size, "%ld:%02ld", s / 60, s % 60);
    }
}

}  // namespace

Progress::Progress(long long total, bool quiet, std::FILE* stream)
    : total_(total),
      quiet_(quiet),
      terminal_(::isatty(::fileno(stream)) == 1),
      stream_(stream),
      start_(Clock::now()),
      lastDraw_(start_) {}

void Progress::update(long long done) {
    if (quiet_) {
        return;
    }
    const auto now = Clock::now();
    const auto interval = terminal_ ? std::chrono::milliseconds(200) : std::chrono::seconds(5);
    // lastDraw_ begins at the start time, so even the first update waits a full interval.
    if (now - lastDraw_ < interval) {
        return;
    }
    lastDraw_ = now;
    draw(done, false);
}

void Progress::finish(long long done) {
    if (quiet_) {
        return;
    }
    draw(done, true);
}

void Progress::breakLine() {
    if (terminal_ && drawn_ && !quiet_) {
        std::fputc('\n', stream_);
        std::fflush(stream_);
    }
    drawn_ = false;
}

void Progress::draw(long long done, bool final) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
    char left[32];
    char line[160];
    if (total_ > 0) {
        // Clamping keeps the percentage at 100 or below and the remaining time from going negative
        // when more frames arrive than expected.
        const long long shown = done < total_ ? done : total_;
        const double percent = 100.0 * static_cast<double>(shown) / static_cast<double>(total_);
        // With 50 of 200 frames done in 10 seconds, the speed is 5 fps and 150 / 5 gives 0:30. A
        // speed of zero passes -1, which prints as dashes.
        formatDuration(fps > 0.0 ? static_cast<double>(total_ - shown) / fps : -1.0, left,
                       sizeof left);
        if (final) {
            // A run that stopped early has nothing left to wait for.
            std::snprintf(line, sizeof line, "frame %lld/%lld  %5.1f %%  %7.1f fps", done, total_,
                          percent, fps);
        } else {
            std::snprintf(line, sizeof line, "frame %lld/%lld  %5.1f %%  %7.1f fps  %s left", done,
                          total_, percent, fps, left);
        }
    } else {
        formatDuration(elapsed, left, sizeof left);
        std::snprintf(line, sizeof line, "frame %lld  %7.1f fps  %s elapsed", done, fps, left);
    }
    if (terminal_) {
        // Carriage return and clear-to-end-of-line redraw the same line.
        std::fprintf(stream_, "\r%s\x1b[K%s", line, final ? "\n" : "");
    } else {
        std::fprintf(stream_, "%s\n", line);
    }
    std::fflush(stream_);
    drawn_ = !final;
}

}  // namespace tools
}  // namespace qv
