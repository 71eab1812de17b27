#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

using RunTimeouts = std::map<std::string, std::chrono::milliseconds, std::less<>>;

// -run-timeout: "ACTION=DURATION[,ACTION=DURATION...]", each action a request's action value
// that runs the script, named once, each duration in Go's syntax and at least 1ms. Empty text:
// no limit. Nullopt with why when it is not that.
std::optional<RunTimeouts> ParseRunTimeouts(std::string_view text, std::string& why);

// -kill-grace: a duration in Go's syntax, 0 for none; empty text gives 10s.
std::optional<std::chrono::milliseconds> ParseKillGrace(std::string_view text, std::string& why);

}  // namespace installer
