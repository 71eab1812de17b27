#include "platform/text/decimal.hpp"

#include <charconv>

namespace platform {

std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
    // from_chars takes no sign for an unsigned type, and no leading space.
    std::uint64_t n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return n;
}

}  // namespace platform
