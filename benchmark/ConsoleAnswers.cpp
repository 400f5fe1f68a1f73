// The console dialogue of the benchmark: five prompts, each answer one whitespace-delimited
// word, numbers checked in full before they are used.
#include "ConsoleAnswers.h"

#include <cctype>
#include <charconv>
#include <iostream>
#include <system_error>

namespace qv {
namespace quell {

namespace {

// One question: its prompt, what the answer stands for in a message, and what is expected.
struct Question {
    const char* prompt;
    const char* subject;
    const char* expected;
};

const Question typeQuestion{"Set algorithm type (0-2D FFT, 1-2D, 2-3D): ", "algorithm type",
                            "a whole number (0-2D FFT, 1-2D, 2-3D)"};
const Question widthQuestion{"Set frame width: ", "frame width",
                             "a positive whole number of pixels"};
const Question heightQuestion{"Set frame height: ", "frame height",
                              "a positive whole number of pixels"};
const Question scaleQuestion{"Set scale factor (1, 2, 3, 4): ", "scale factor",
                             "a whole number (1, 2, 3, 4)"};
const Question displayQuestion{"Display video (y/n) ?: ", "display answer", "y or n"};

// Longest part of a refused answer that a message quotes: a word can be as long as the input.
constexpr size_t kQuotedLength = 40;

BenchmarkError refusal(const Question& question, const std::string& word) {
    const std::string quoted = word.size() <= kQuotedLength
                                   ? "\"" + word + "\""
                                   : "\"" + word.substr(0, kQuotedLength) + "\"... (" +
                                         std::to_string(word.size()) + " characters)";
    return BenchmarkError("Invalid " + std::string(question.subject) + " " + quoted +
                          ": expected " + question.expected);
}

std::string askWord(std::istream& in, const Question& question) {
    std::cout << question.prompt << std::flush;
    std::string word;
    if (!(in >> word)) {
        throw BenchmarkError("No " + std::string(question.subject) +
                             " given before the end of input: expected " + question.expected);
    }
    return word;
}

// The whole word must be a decimal int32 with an optional sign; "12abc", "1.5" and numbers
// beyond the int32 range are refused instead of being read in part.
bool parseInt32(const std::string& word, int32_t& value) {
    const char* first = word.data();
    const char* last = first + word.size();
    if (first != last && *first == '+') {
        ++first;
        if (first == last || !std::isdigit(static_cast<unsigned char>(*first))) {
            return false;
        }
    }
    const auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last;
}

int32_t askNumber(std::istream& in, const Question& question) {
    const std::string word = askWord(in, question);
    int32_t value = 0;
    if (!parseInt32(word, value)) {
        throw refusal(question, word);
    }
    return value;
}

// A frame needs at least one row and one column; resizing to anything less is impossible.
int32_t askSize(std::istream& in, const Question& question) {
    const std::string word = askWord(in, question);
    int32_t value = 0;
    if (!parseInt32(word, value) || value <= 0) {
        throw refusal(question, word);
    }
    return value;
}

}  // namespace

ConsoleAnswers askQuestions(std::istream& in) {
    ConsoleAnswers answers;
    answers.type = askNumber(in, typeQuestion);
    answers.width = askSize(in, widthQuestion);
    answers.height = askSize(in, heightQuestion);
    answers.scale = askNumber(in, scaleQuestion);
    answers.display = askWord(in, displayQuestion);
    return answers;
}

bool displayRequested(const ConsoleAnswers& answers) {
    return answers.display == "y" || answers.display == "Y";
}

}  // namespace quell
}  // namespace qv
