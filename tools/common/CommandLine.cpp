/*
 * Turns the command line into options and plain arguments, and their texts into checked numbers. A
 * caller loops on next(), compares the name it finds, then calls value(), integerValue() or
 * numberValue() for an option with a value, flag() for one without, or unknown() for a name it
 * does not recognise. These calls share the read position and the pending "=value" text, so they
 * act on the argument next() read last. Bad usage is thrown as a ToolError with EXIT_USAGE.
 */
#include "CommandLine.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qv {
namespace tools {

bool parseInteger(const std::string& text, long long& value) {
    // strtoll would skip leading white space, so it is refused here; on failure the caller's value
    // stays untouched.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    // strtoll sets errno on overflow but never resets it, so an old error would look like a new
    // one.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

bool parseNumber(const std::string& text, double& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan", which the finite check turns away.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(parsed)) {
        return false;
    }
    value = parsed;
    return true;
}

ArgumentReader::ArgumentReader(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        args_.emplace_back(argv[i]);
    }
}

// The leftover check comes before the end check, so "--name=1" is refused even as the last
// argument.
bool ArgumentReader::next() {
    // An "=value" that no one asked for belongs to a flag: refused rather than ignored.
    if (hasInlineValue_) {
        flag();
    }
    if (pos_ >= args_.size()) {
        return false;
    }
    const std::string& arg = args_[pos_++];
    hasInlineValue_ = false;
    inlineValue_.clear();
    isOption_ = arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
    if (!isOption_) {
        // A lone "-h" is the one short option every user tries.
        if (arg == "-h") {
            isOption_ = true;
            name_ = "help";
            return true;
        }
        // "-5" passes as a plain argument because a digit follows the dash, and so does a lone
        // "-"; "-x" and a bare "--" are refused.
        if (arg.size() > 1 && arg[0] == '-' && !std::isdigit(static_cast<unsigned char>(arg[1]))) {
            throw ToolError(EXIT_USAGE, "unknown option '" + arg + "' (try --help)");
        }
        name_ = arg;
        return true;
    }
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        name_ = arg.substr(2);
    } else {
        // For "--rate=30" the sign is at index 6, so 4 characters give "rate" and the rest "30".
        // Only the first "=" splits.
        name_ = arg.substr(2, eq - 2);
        inlineValue_ = arg.substr(eq + 1);
        hasInlineValue_ = true;
    }
    return true;
}

std::string ArgumentReader::value() {
    std::string text;
    if (hasInlineValue_) {
        // Marks the inline value as used; otherwise the following next() would refuse it.
        hasInlineValue_ = false;
        text = inlineValue_;
    } else if (pos_ >= args_.size()) {
        throw ToolError(EXIT_USAGE, "option --" + name_ + " needs a value");
    } else {
        // The next argument is taken whatever it looks like, so "--shift -5" works, but "--out
        // --fast" yields "--fast" as the value.
        text = args_[pos_++];
    }
    if (text.empty()) {
        throw ToolError(EXIT_USAGE, "option --" + name_ + ": the value is empty");
    }
    return text;
}

void ArgumentReader::flag() {
    if (hasInlineValue_) {
        throw ToolError(EXIT_USAGE,
                        "option --" + name_ + " takes no value, not '=" + inlineValue_ + "'");
    }
}

long long ArgumentReader::integerValue(long long low, long long high) {
    const std::string text = value();
    long long v = 0;
    if (!parseInteger(text, v)) {
        throw ToolError(EXIT_USAGE, "option --" + name_ + ": '" + text + "' is not a whole number");
    }
    // Both bounds are allowed values.
    if (v < low || v > high) {
        throw ToolError(EXIT_USAGE, "option --" + name_ + ": " + text + " is out of range (" +
                                        std::to_string(low) + " to " + std::to_string(high) + ")");
    }
    return v;
}

double ArgumentReader::numberValue(double low, double high) {
    const std::string text = value();
    double v = 0.0;
    if (!parseNumber(text, v)) {
        throw ToolError(EXIT_USAGE, "option --" + name_ + ": '" + text + "' is not a number");
    }
    if (v < low || v > high) {
        throw ToolError(EXIT_USAGE, "option --" + name_ + ": " + text + " is out of range (" +
                                        formatNumber(low) + " to " + formatNumber(high) + ")");
    }
    return v;
}

void ArgumentReader::unknown() const {
    if (isOption_) {
        throw ToolError(EXIT_USAGE, "unknown option '--" + name_ + "' (try --help)");
    }
    throw ToolError(EXIT_USAGE, "unexpected argument '" + name_ + "' (try --help)");
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string formatNumber(double value, int digits) {
    char buf[64];
    // Counts significant digits, not decimals: with 3 digits, 1234.5 becomes "1.23e+03" and 0.5
    // stays "0.5".
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    return buf;
}

}  // namespace tools
}  // namespace qv
