#pragma once

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>

namespace qv {
namespace quell {

/// An answer, a video or a frame size that the benchmark cannot work with; what() says what
/// was expected.
class BenchmarkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The five console answers, with the values they hold before they are read.
struct ConsoleAnswers {
    int32_t type{0};
    int32_t width{0};
    int32_t height{0};
    int32_t scale{1};
    std::string display{"n"};
};

/// Asks the five questions on standard output, flushing each prompt before its answer is
/// read from in. Throws `BenchmarkError` at the first answer that is missing, is not a whole
/// number where one is asked, or is not a positive width or height.
ConsoleAnswers askQuestions(std::istream& in);

/// True when the display answer switches the windows on: exactly "y" or "Y".
bool displayRequested(const ConsoleAnswers& answers);

}  // namespace quell
}  // namespace qv
