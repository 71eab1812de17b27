/*
 * Converts between duration text such as "1h30m" and chrono values. ParseDuration takes
 * number-and-unit groups off the front of the text until none is left, turns each into whole
 * nanoseconds and adds them up in unsigned arithmetic held within the signed 64-bit maximum.
 * FormatDuration goes the other way from milliseconds, splitting them into hours, minutes and
 * seconds and leaving out leading units that are zero.
 */
#include "platform/text/duration.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace platform {
namespace {

constexpr std::array<std::pair<std::string_view, std::int64_t>, 7> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // µs
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
    if (text == "0") return std::chrono::nanoseconds(0);
    if (text.empty()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t total = 0;
    while (!text.empty()) {
        std::uint64_t whole = 0;
        std::size_t i = 0;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            const auto digit = static_cast<std::uint64_t>(text[i] - '0');
            // The right side is the largest value that can still take this digit:
            // 922337203685477580 may take a 7 but not an 8.
            if (whole > (kMax - digit) / 10) return std::nullopt;
            whole = whole * 10 + digit;
        }
        const bool hasWhole = i > 0;
        // The fraction as digits over a power of ten; digits past 18 change nothing.
        std::uint64_t frac = 0;
        std::uint64_t scale = 1;
        bool hasFrac = false;
        if (i < text.size() && text[i] == '.') {
            ++i;
            for (; i < text.size() && isDigit(text[i]); ++i) {
                hasFrac = true;
                // The last step taken is from 10^16 to 10^17, so frac and scale cannot overflow;
                // later digits are still consumed.
                if (scale <= kMax / 10 / 10) {
                    frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
                    scale *= 10;
                }
            }
        }
        // "1." and ".5" both pass, but a lone "." or a unit without a number does not.
        if (!hasWhole && !hasFrac) return std::nullopt;
        text.remove_prefix(i);
        std::size_t unitEnd = 0;
        while (unitEnd < text.size() && !isDigit(text[unitEnd]) && text[unitEnd] != '.') ++unitEnd;
        const std::string_view unit = text.substr(0, unitEnd);
        text.remove_prefix(unitEnd);
        std::uint64_t per = 0;
        for (const auto& [name, ns] : kUnits) {
            if (name == unit) per = static_cast<std::uint64_t>(ns);
        }
        // No unit is worth 0, so 0 means an unknown or absent unit: "1h30" ends here at its second
        // group.
        if (per == 0) return std::nullopt;
        if (whole > kMax / per) return std::nullopt;
        std::uint64_t ns = whole * per;
        // For "1.5s" this adds 5 * 1'000'000'000 / 10 to the whole second. The product can pass 64
        // bits, hence the floating type.
        ns += static_cast<std::uint64_t>(static_cast<long double>(frac) *
                                         static_cast<long double>(per) /
                                         static_cast<long double>(scale));
        // Comparing with the room left keeps the sum itself from overflowing.
        if (ns > kMax || total > kMax - ns) return std::nullopt;
        total += ns;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string FormatDuration(std::chrono::milliseconds d) {
    std::int64_t ms = d.count();
    if (ms == 0) return "0s";
    std::string sign;
    if (ms < 0) {
        sign = "-";
        ms = -ms;
    }
    if (ms < 1000) return sign + std::to_string(ms) + "ms";
    std::string secs = std::to_string(ms / 1000 % 60);
    if (const std::int64_t part = ms % 1000; part != 0) {
        // The added 1000 keeps leading zeros: 50 becomes "1050", then "050", then "05", as in
        // "1.05s". A nonzero part stops the trimming.
        std::string digits = std::to_string(1000 + part).substr(1);
        while (digits.back() == '0') digits.pop_back();
        secs += "." + digits;
    }
    secs += "s";
    const std::int64_t minutes = ms / 60'000;
    if (minutes == 0) return sign + secs;
    if (minutes < 60) return sign + std::to_string(minutes) + "m" + secs;
    return sign + std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + secs;
}

}  // namespace platform
