/*
 * Turns text settings into millisecond limits: a comma-separated list becomes a map keyed by
 * action, and a single duration becomes the kill grace. Both go through one duration parser. The
 * first bad item fails the whole list, so no partial map is returned.
 */
#include "installer/run_limits.hpp"

#include "installer/endpoints.hpp"
#include "platform/text/duration.hpp"

namespace installer {
namespace {

// The whole milliseconds of a duration in Go's syntax, rounded up so that "1us" is no limit of 0.
platform::Result<std::chrono::milliseconds> durationMs(std::string_view text) {
    const auto d = platform::ParseDuration(text);
    if (!d) {
        return platform::Fail("\"" + std::string(text) +
                              "\" is not a duration such as 90s, 30m or 1h30m");
    }
    return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

}  // namespace

// Empty text skips the loop and gives an empty map.
platform::Result<RunTimeouts> ParseRunTimeouts(std::string_view text) {
    RunTimeouts limits;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            return platform::Fail("\"" + std::string(item) + "\" is not ACTION=DURATION");
        }
        const std::string action(item.substr(0, eq));
        if (!IsRunAction(action)) {
            return platform::Fail("\"" + action +
                                  "\" is not an action that runs the control script");
        }
        if (limits.contains(action)) return platform::Fail("\"" + action + "\" is named twice");
        const auto ms = durationMs(item.substr(eq + 1));
        if (!ms) return ms.error();
        // Because of the rounding up, 1us arrives as 1 and passes, while 0s is refused.
        if (ms->count() == 0) return platform::Fail("the time limit of \"" + action + "\" is 0");
        limits.emplace(action, *ms);
        // A trailing comma names nothing.
        if (comma != std::string_view::npos && text.empty()) {
            // Without this, "A=30m," would end the loop as a valid list; an empty item elsewhere
            // already fails for lacking '='.
            return platform::Fail("a comma ends the list");
        }
    }
    return limits;
}

platform::Result<std::chrono::milliseconds> ParseKillGrace(std::string_view text) {
    // Only empty text selects ten seconds; "0s" is returned as 0, not refused as in the list.
    if (text.empty()) return std::chrono::milliseconds(std::chrono::seconds(10));
    return durationMs(text);
}

}  // namespace installer
