#include "installer/command_line.hpp"

namespace installer {

std::string ShellQuote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    // A NUL is kept: no argument can carry one, so the command cannot start, rather than run
    // with a value other than the one the reply reports.
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string CommandLine(const ActionWords& words) {
    std::string line = "./service.sh";
    for (const auto& word : words) {
        if (!word.fromRequest) {
            line += ' ';
            line += word.text;
        } else if (!word.text.empty()) {
            line += ' ';
            line += ShellQuote(word.text);
        }
    }
    return line;
}

}  // namespace installer
