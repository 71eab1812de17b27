#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// An unsigned decimal number: one digit or more and nothing else (no sign, no space), within
// 64 bits; empty otherwise.
std::optional<std::uint64_t> ParseDecimal(std::string_view text);

}  // namespace platform
