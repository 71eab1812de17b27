#include "installer/run_limits.hpp"

#include "installer/endpoints.hpp"
#include "platform/text/duration.hpp"

namespace installer {
namespace {

// The whole milliseconds of a duration in Go's syntax, rounded up so that "1us" is no limit of 0.
std::optional<std::chrono::milliseconds> durationMs(std::string_view text, std::string& why) {
    const auto d = platform::ParseDuration(text);
    if (!d) {
        why = "\"" + std::string(text) + "\" is not a duration such as 90s, 30m or 1h30m";
        return std::nullopt;
    }
    return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

}  // namespace

std::optional<RunTimeouts> ParseRunTimeouts(std::string_view text, std::string& why) {
    RunTimeouts limits;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            why = "\"" + std::string(item) + "\" is not ACTION=DURATION";
            return std::nullopt;
        }
        const std::string action(item.substr(0, eq));
        if (!IsRunAction(action)) {
            why = "\"" + action + "\" is not an action that runs the control script";
            return std::nullopt;
        }
        if (limits.contains(action)) {
            why = "\"" + action + "\" is named twice";
            return std::nullopt;
        }
        const auto ms = durationMs(item.substr(eq + 1), why);
        if (!ms) return std::nullopt;
        if (ms->count() == 0) {
            why = "the time limit of \"" + action + "\" is 0";
            return std::nullopt;
        }
        limits.emplace(action, *ms);
        // A trailing comma names nothing.
        if (comma != std::string_view::npos && text.empty()) {
            why = "a comma ends the list";
            return std::nullopt;
        }
    }
    return limits;
}

std::optional<std::chrono::milliseconds> ParseKillGrace(std::string_view text, std::string& why) {
    if (text.empty()) return std::chrono::seconds(10);
    return durationMs(text, why);
}

}  // namespace installer
