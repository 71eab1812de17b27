/*
 * Decodes UTF-8 strictly, and finds cut positions and counts code points on top of that decoder.
 * DecodeRune reports a bad sequence as one byte long, so callers move on by a byte and pick up
 * again at the next valid sequence.
 */
#include "platform/text/utf8.hpp"

namespace platform {

Rune DecodeRune(std::string_view s) noexcept {
    if (s.empty()) return {kInvalidRune, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};

    std::size_t need = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes; anything lower is an overlong form.
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {kInvalidRune, 1};
    }
    if (s.size() <= need) return {kInvalidRune, 1};
    for (std::size_t i = 1; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return {kInvalidRune, 1};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalidRune, 1};
    return {cp, need + 1};
}

std::size_t RuneBoundary(std::string_view s, std::size_t at) noexcept {
    if (at >= s.size()) return s.size();
    // A sequence is at most four bytes: its lead is at most three before the cut.
    for (std::size_t back = 1; back <= 3 && back <= at; ++back) {
        const auto b = static_cast<unsigned char>(s[at - back]);
        if (b < 0x80) break;
        if (b >= 0xC0) {
            // Only a valid sequence reaching past the cut moves it back; broken bytes may be split
            // anywhere.
            if (DecodeRune(s.substr(at - back)).size > back) return at - back;
            break;
        }
    }
    return at;
}

std::size_t RuneCount(std::string_view s) noexcept {
    std::size_t n = 0;
    while (!s.empty()) {
        const auto b = static_cast<unsigned char>(s[0]);
        // ASCII skips the decoder; for other bytes the size is at least 1, so the loop ends.
        s.remove_prefix(b < 0x80 ? 1 : DecodeRune(s).size);
        ++n;
    }
    return n;
}

}  // namespace platform
