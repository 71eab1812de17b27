#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/reply.hpp"
#include "platform/http/handler.hpp"

namespace common {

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

int execRespCode(platform::ResponseWriter& w, const ActionWords& words,
                 std::string_view successText, std::string_view failureText,
                 std::int64_t failureCode);
int execRespMsg(platform::ResponseWriter& w, const ActionWords& words, std::int64_t failureCode);
int execRespFile(platform::ResponseWriter& w, const ActionWords& words, std::int64_t failureCode);
int execCode(const ActionWords& words);

class Runner;

// "/installer": day-to-day operation behind the token, running the script through runner.
void Installer(Runner& runner, platform::ResponseWriter& w, platform::Request& r);
// "/firstinstaller": first installation, open until the first start has succeeded.
void FirstInstaller(Runner& runner, platform::ResponseWriter& w, platform::Request& r);

}  // namespace common
