/*
 * Runs another program with one pipe joined to its standard input or output. start() creates the
 * pipe, spawns the program and keeps the process id and the tool's pipe end. Those two values are
 * the whole state: wait() and terminate() clear both, and the destructor falls back on them for a
 * child still running. writeAll() works on a bare descriptor, such as the one a ToChild pipe
 * leaves open.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qv {
namespace tools {

ChildProcess::~ChildProcess() {
    if (running()) {
        terminate();
    }
    closePipe();
}

bool ChildProcess::start(const std::vector<std::string>& argv, Pipe pipe, bool ownGroup,
                         std::string& problem) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting the tool's end. With ToChild, a stray copy of
    // the write end in the child would stop it from ever seeing end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    const int childEnd = pipe == Pipe::FromChild ? fds[1] : fds[0];
    const int toolEnd = pipe == Pipe::FromChild ? fds[0] : fds[1];
    const int childFd = pipe == Pipe::FromChild ? STDOUT_FILENO : STDIN_FILENO;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, childEnd, childFd);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fd != childFd) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        }
    }
    // The tool ignores SIGPIPE and may catch SIGINT; the child starts with the defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    // The pointers borrow the strings in argv, which must outlive the spawn call, and the list has
    // to end with a null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(childEnd);
    if (error != 0) {
        ::close(toolEnd);
        problem = argv[0] + ": " + std::strerror(error);
        return false;
    }
    // Stored only after a successful spawn, so a failed start leaves the object as it was.
    pid_ = pid;
    fd_ = toolEnd;
    return true;
}

void ChildProcess::closePipe() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int ChildProcess::wait() {
    // Closed before waiting, since a child that reads until end of input would otherwise never
    // exit.
    closePipe();
    if (!running()) {
        return -1;
    }
    int raw = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    // Cleared even if waitpid failed, so no later signal goes to an id the system may have reused.
    pid_ = -1;
    if (got < 0) {
        return -1;
    }
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

void ChildProcess::terminate() {
    if (running()) {
        ::kill(pid_, SIGTERM);
    }
    wait();
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A pipe may take only part of the data: if 4 of 10 bytes go out, the next round sends the
        // remaining 6.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tools
}  // namespace qv
