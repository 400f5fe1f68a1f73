#pragma once

// Checks of the files named on a tool's command line, made before any output is created.
#include <string>

namespace qv {
namespace tools {

/// Throws a ToolError when path is missing, not a regular file, unreadable or empty.
/// `what` names the file in the message ("input", "--truth").
void checkInputFile(const std::string& path, const std::string& what);
/// Throws a ToolError when the file cannot be created or replaced at path: its folder does
/// not exist or cannot be written, or path names a folder. Creates nothing that stays.
void checkOutputFile(const std::string& path, const std::string& what);
/// True when both paths name the same file (compared as canonical paths, and by device and
/// inode when both exist, so that links and "./" spellings are seen through).
bool samePath(const std::string& a, const std::string& b);
/// The extension of path in lower case with its dot (".mp4"), or "".
std::string extensionOf(const std::string& path);
/// path with its extension replaced by `extension` (which includes the dot).
std::string replaceExtension(const std::string& path, const std::string& extension);

}  // namespace tools
}  // namespace qv
