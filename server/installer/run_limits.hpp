#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/result.hpp"

namespace installer {

using RunTimeouts = std::map<std::string, std::chrono::milliseconds, std::less<>>;

// -run-timeout: "ACTION=DURATION[,ACTION=DURATION...]", each action a request's action value
// that runs the script, named once, each duration in Go's syntax and at least 1ms. Empty text:
// no limit. Why it is not that, otherwise.
platform::Result<RunTimeouts> ParseRunTimeouts(std::string_view text);

// -kill-grace: a duration in Go's syntax, 0 for none; empty text gives 10s.
platform::Result<std::chrono::milliseconds> ParseKillGrace(std::string_view text);

}  // namespace installer
