// The reply encoder's strings, parsed back by an independent JSON parser.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/text/json.hpp"

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, or 0 (Unicode's table of
// well-formed byte sequences).
std::size_t wellFormed(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    if (in(0, 0x00, 0x7F)) return 1;
    if (in(0, 0xC2, 0xDF)) return in(1, 0x80, 0xBF) ? 2 : 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (in(0, 0xE0, 0xEF)) {
        if (b(0) == 0xE0) lo = 0xA0;
        if (b(0) == 0xED) hi = 0x9F;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (in(0, 0xF0, 0xF4)) {
        if (b(0) == 0xF0) lo = 0x90;
        if (b(0) == 0xF4) hi = 0x8F;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// What a client reads back: the text with each byte that is not UTF-8 as U+FFFD.
std::string expected(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = wellFormed(s.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void checkSafeForHtml(std::string_view encoded) {
    FUZZ_CHECK(encoded.find_first_of("<>&") == std::string_view::npos);
    FUZZ_CHECK(encoded.find("\xE2\x80\xA8") == std::string_view::npos);
    FUZZ_CHECK(encoded.find("\xE2\x80\xA9") == std::string_view::npos);
    for (const char c : encoded) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string encoded = "x";  // appends, never replaces
    platform::AppendJsonString(encoded, text);
    FUZZ_CHECK(encoded.starts_with("x\""));
    const std::string_view json = std::string_view(encoded).substr(1);
    checkSafeForHtml(json);
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    FUZZ_CHECK(parsed.is_string());
    FUZZ_CHECK(parsed.get<std::string>() == expected(text));

    // Lines as an array: one item per line, each read back as itself.
    std::vector<std::string> lines;
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t end = text.find('\n', i);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(i, end - i));
        i = end + 1;
    }
    std::string array;
    platform::AppendJsonStringArray(array, lines);
    checkSafeForHtml(array);
    const auto items = nlohmann::json::parse(array, nullptr, false);
    FUZZ_CHECK(items.is_array() && items.size() == lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(items[i] == expected(lines[i]));
    return 0;
}
