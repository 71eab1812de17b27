#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A duration as Go writes them: one or more decimal numbers, each with an optional fraction and
// a unit ("ns", "us", "µs", "ms", "s", "m", "h"), as "90s", "1h30m" or "1.5s"; "0" alone needs
// no unit. No sign. Nullopt when text is not one, or it is longer than about 292 years.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Milliseconds as Go prints a duration: "500ms", "1.5s", "1m30s", "2h0m0s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace platform
