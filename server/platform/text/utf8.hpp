#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Decodes one UTF-8 sequence at the start of s. Returns the code point and its length in bytes;
// an invalid or truncated sequence yields {kInvalidRune, 1} so callers advance by one byte.
struct Rune {
    char32_t value;
    std::size_t size;
};
inline constexpr char32_t kInvalidRune = 0xFFFD;
Rune DecodeRune(std::string_view s) noexcept;

// The largest position at or before at that does not fall inside a valid UTF-8 sequence of s,
// so that s can be cut there without changing how either side decodes.
std::size_t RuneBoundary(std::string_view s, std::size_t at) noexcept;

// Number of code points, counting every invalid byte as one.
std::size_t RuneCount(std::string_view s) noexcept;

}  // namespace platform
