#pragma once

// Small helpers shared by the command-line tools: errors with an exit status, strict number
// parsing and an option reader that accepts "--name value" and "--name=value".
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {
namespace tools {

/// Exit statuses of the tools.
enum ExitStatus {
    EXIT_OK = 0,
    EXIT_FAILED = 1,        ///< a file could not be read or written, or processing failed
    EXIT_USAGE = 2,         ///< unknown option, bad value, bad path on the command line
    EXIT_INTERRUPTED = 130  ///< stopped by the user (Ctrl-C); what was written stays playable
};

/// A problem to report on standard error, ending the program with `status`.
class ToolError : public std::runtime_error {
public:
    ToolError(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

/// Parses a whole decimal integer; false for anything else (empty, trailing text, overflow).
bool parseInteger(const std::string& text, long long& value);
/// Parses a whole finite decimal number; false for anything else.
bool parseNumber(const std::string& text, double& value);

/// Reads arguments one at a time. Options start with "--"; their values follow as the next
/// argument or after "=". Everything else is a positional argument. A flag (an option without
/// a value) given an "=value" is a usage error, so "--quiet=no" never passes for "--quiet".
class ArgumentReader {
public:
    ArgumentReader(int argc, char** argv);

    /// False when every argument has been read.
    bool next();
    bool isOption() const { return isOption_; }
    /// The option's name with its dashes ("--width" -> "width"), or the positional argument.
    const std::string& name() const { return name_; }
    /// The option's value; throws a usage error naming the option when there is none or when
    /// it is empty.
    std::string value();
    /// Marks the current option as a flag; throws a usage error when it was given "=value".
    void flag();
    /// The option's value as an integer within [low, high], or a usage error.
    long long integerValue(long long low, long long high);
    /// The option's value as a number within [low, high], or a usage error.
    double numberValue(double low, double high);
    /// A usage error for an option nobody knows.
    [[noreturn]] void unknown() const;

private:
    std::vector<std::string> args_;
    size_t pos_{0};
    bool isOption_{false};
    bool hasInlineValue_{false};
    std::string name_;
    std::string inlineValue_;
};

/// Lower-case copy of text (ASCII).
std::string lowerCase(std::string text);
/// Number printed with up to `digits` significant digits, no trailing noise.
std::string formatNumber(double value, int digits = 6);

}  // namespace tools
}  // namespace qv
