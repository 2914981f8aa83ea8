// Stderr text of the library and the tool, less its warning lines. A push
// that delivers nothing says so in a warning of its own; tests of what else
// such a push prints check the rest apart.
#ifndef IC_TEST_STDERR_TEXT_H
#define IC_TEST_STDERR_TEXT_H

#include <string>

namespace ic_test {

// Removes every `warning: "...` up to and including its line feed, also one
// that follows a trace left without a line end.
inline std::string without_warnings(std::string text) {
    for (size_t at; (at = text.find("warning: \"")) != std::string::npos;) {
        const size_t end = text.find('\n', at);
        text.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    return text;
}

}  // namespace ic_test

#endif  // IC_TEST_STDERR_TEXT_H
