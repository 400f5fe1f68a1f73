#pragma once

// Another program run by the tools (ffprobe, ffmpeg), started without a shell so that a file
// name reaches it as one argument whatever characters it holds.
#include <sys/types.h>

#include <string>
#include <vector>

namespace qv {
namespace tools {

class ChildProcess {
public:
    /// Which way the pipe between the tool and the child runs.
    enum class Pipe {
        FromChild,  ///< the child's standard output is read through fd()
        ToChild     ///< the child's standard input is written through fd()
    };

    ChildProcess() = default;
    /// A child still running is ended (SIGTERM to its own id) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Starts argv[0], looked up on PATH, with the other standard streams on /dev/null. With
    /// `ownGroup` the child gets a process group of its own, so that Ctrl-C in a terminal
    /// reaches only the tool, which then ends the child's input in order. False, with
    /// `problem` set, when the program cannot be started.
    bool start(const std::vector<std::string>& argv, Pipe pipe, bool ownGroup,
               std::string& problem);
    bool running() const { return pid_ > 0; }
    /// The tool's end of the pipe, or -1.
    int fd() const { return fd_; }
    /// Closes the tool's end of the pipe (the child sees the end of its input).
    void closePipe();
    /// Forgets the tool's end of the pipe after something else (fclose) closed it.
    void releasePipe() { fd_ = -1; }
    /// Closes the pipe and waits for the child: its exit status, 128 + n for a death by
    /// signal n, -1 when no child runs.
    int wait();
    /// Sends SIGTERM to the child and waits for it.
    void terminate();

private:
    pid_t pid_{-1};
    int fd_{-1};
};

/// Writes all of `size` bytes to a pipe; false when the reader is gone or a write fails.
bool writeAll(int fd, const void* data, size_t size);

}  // namespace tools
}  // namespace qv
