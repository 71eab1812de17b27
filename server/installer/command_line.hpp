#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace installer {

// One word after the script name: a fixed word as written, or a request value that reaches the
// script as exactly one argument (and as none when empty).
struct ActionWord {
    std::string text;
    bool fromRequest = false;
};
using ActionWords = std::vector<ActionWord>;
inline ActionWord Fixed(std::string text) {
    return {std::move(text), false};
}
inline ActionWord Value(std::string text) {
    return {std::move(text), true};
}

// "./service.sh " followed by the words, request values quoted for the shell.
std::string CommandLine(const ActionWords& words);

// The text as one literal shell word.
std::string ShellQuote(std::string_view s);

}  // namespace installer
