/*
 * Checks file names against the file system and throws a ToolError at the first problem, with
 * EXIT_USAGE for an empty name and EXIT_FAILED for what the system reports. The two checks really
 * open the file, or create a short-lived one, instead of reading permission bits. The remaining
 * functions compare or rewrite paths and leave the disk unchanged. No state is kept between calls,
 * so a result holds only for the moment of the check.
 */
#include "FilePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "CommandLine.h"

namespace fs = std::filesystem;

namespace qv {
namespace tools {

namespace {

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// A bare name such as "out.mp4" has an empty parent, which stat() would reject, so it becomes ".".
std::string folderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

void checkInputFile(const std::string& path, const std::string& what) {
    struct stat st {};
    if (path.empty()) {
        throw ToolError(EXIT_USAGE, what + ": empty file name");
    }
    if (::stat(path.c_str(), &st) != 0) {
        throw ToolError(EXIT_FAILED, what + " " + quoted(path) + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw ToolError(EXIT_FAILED, what + " " + quoted(path) + " is a folder, not a file");
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        throw ToolError(EXIT_FAILED,
                        what + " " + quoted(path) + " cannot be read: " + std::strerror(errno));
    }
    ::close(fd);
    // Only regular files are judged by size: a pipe or device can report 0 and still deliver data.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        throw ToolError(EXIT_FAILED, what + " " + quoted(path) + " is empty");
    }
}

void checkOutputFile(const std::string& path, const std::string& what) {
    if (path.empty()) {
        throw ToolError(EXIT_USAGE, what + ": empty file name");
    }
    const std::string folder = folderOf(path);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        throw ToolError(EXIT_FAILED, what + " " + quoted(path) + ": folder " + quoted(folder) +
                                         " does not exist");
    }
    if (!S_ISDIR(st.st_mode)) {
        throw ToolError(EXIT_FAILED,
                        what + " " + quoted(path) + ": " + quoted(folder) + " is not a folder");
    }
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            throw ToolError(EXIT_FAILED, what + " " + quoted(path) + " is a folder, not a file");
        }
        // Opening for writing without truncation changes nothing in an existing file.
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) {
            throw ToolError(EXIT_FAILED, what + " " + quoted(path) +
                                             " cannot be written: " + std::strerror(errno));
        }
        ::close(fd);
        // An existing file is written in place, so its folder need not accept new files and the
        // probe is skipped.
        return;
    }
    // A uniquely named probe shows whether the folder takes new files; access() would say yes
    // to root even on a read-only mount.
    std::string probe = folder + "/.jq-write-probe-XXXXXX";
    // mkstemp replaces the X's inside `probe` itself, so the unlink below removes exactly the file
    // created here.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        throw ToolError(EXIT_FAILED, what + " " + quoted(path) + ": folder " + quoted(folder) +
                                         " cannot be written: " + std::strerror(errno));
    }
    ::close(fd);
    ::unlink(probe.c_str());
}

bool samePath(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    // Device and inode settle it only when both files exist; an output still to be created falls
    // through to the path comparison.
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    std::error_code ea;
    std::error_code eb;
    // Resolves links in the part of the path that exists and normalizes the rest, so a missing
    // file is no error.
    const fs::path ca = fs::weakly_canonical(fs::absolute(a), ea);
    const fs::path cb = fs::weakly_canonical(fs::absolute(b), eb);
    if (ea || eb) {
        return fs::absolute(a).lexically_normal() == fs::absolute(b).lexically_normal();
    }
    return ca == cb;
}

std::string extensionOf(const std::string& path) {
    return lowerCase(fs::path(path).extension().string());
}

// Only the last extension changes: "a.b.mp4" with ".csv" gives "a.b.csv", and "a" gives "a.csv".
std::string replaceExtension(const std::string& path, const std::string& extension) {
    fs::path p(path);
    p.replace_extension(extension);
    return p.string();
}

}  // namespace tools
}  // namespace qv
