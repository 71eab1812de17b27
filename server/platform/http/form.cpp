#include "platform/http/form.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "platform/http/limits.hpp"
#include "platform/text/utf8.hpp"

namespace platform {

namespace {

bool isUnicodeSpace(char32_t c) {
    constexpr char32_t kOthers[] = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    return (c >= '\t' && c <= '\r') || c == ' ' || (c >= 0x2000 && c <= 0x200A) ||
           std::ranges::find(kOthers, c) != std::end(kOthers);
}

// The runes of s, with white space (in the Unicode sense) trimmed from both ends.
std::vector<char32_t> trimmedRunes(std::string_view s) {
    std::vector<char32_t> runes;
    while (!s.empty()) {
        const Rune r = DecodeRune(s);
        runes.push_back(r.value);
        s.remove_prefix(r.size);
    }
    std::size_t begin = 0;
    std::size_t end = runes.size();
    while (begin < end && isUnicodeSpace(runes[begin])) ++begin;
    while (end > begin && isUnicodeSpace(runes[end - 1])) --end;
    return {runes.begin() + static_cast<std::ptrdiff_t>(begin),
            runes.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Whether the media type of a Content-Type value, parameters aside, is the form encoding.
// Matches the lenient reading that clients are used to: the type is trimmed of any white space
// and lower-cased rune by rune, so U+0130 and U+212A fold to "i" and "k".
bool isFormMediaType(std::string_view contentType) {
    constexpr std::string_view want = "application/x-www-form-urlencoded";
    const auto runes = trimmedRunes(contentType.substr(0, contentType.find(';')));
    if (runes.size() != want.size()) return false;
    for (std::size_t i = 0; i < runes.size(); ++i) {
        char32_t c = runes[i];
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c == 0x130) c = 'i';
        if (c == 0x212A) c = 'k';
        if (c != static_cast<unsigned char>(want[i])) return false;
    }
    return true;
}

// Calls f(key, value), both still escaped, for each pair of a form-encoded text in order,
// skipping empty pairs and those holding ";": a ";" once separated pairs too, so such a pair is
// ambiguous between readers. f returns false to stop.
template <class F>
void forEachPair(std::string_view text, F f) {
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const auto eq = pair.find('=');
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (!f(pair.substr(0, eq), value)) return;
    }
}

// Whether the escaped text decodes, well-formed, to want; decodes nothing it need not.
bool unescapesTo(std::string_view escaped, std::string_view want) {
    std::size_t j = 0;
    const bool same =
        ForEachUnescaped(escaped, true, [&](char c) { return j < want.size() && want[j++] == c; });
    return same && j == want.size();
}

bool hasFormBody(const Request& r) {
    const std::string_view method = r.msg.method_string();
    if (method != "POST" && method != "PUT" && method != "PATCH") return false;
    if (r.body_too_large || r.msg.body().size() > kMaxBodyBytes) return false;
    // A missing type means application/octet-stream, which has no form values.
    return isFormMediaType(r.msg[http::field::content_type]);
}

}  // namespace

std::vector<std::string> Values::All(std::string_view name) const {
    std::vector<std::string> out;
    if (const auto it = given_.find(name); it != given_.end()) out = it->second;
    for (const std::string_view text : texts_) {
        forEachPair(text, [&](std::string_view key, std::string_view value) {
            if (!unescapesTo(key, name)) return true;
            if (auto v = QueryUnescape(value)) out.push_back(std::move(*v));
            return true;
        });
    }
    return out;
}

std::optional<std::string> Values::First(std::string_view name) const {
    if (const auto it = given_.find(name); it != given_.end() && !it->second.empty()) {
        return it->second.front();
    }
    std::optional<std::string> found;
    for (const std::string_view text : texts_) {
        forEachPair(text, [&](std::string_view key, std::string_view value) {
            if (unescapesTo(key, name)) found = QueryUnescape(value);
            return !found;
        });
        if (found) break;
    }
    return found;
}

Values::Map Values::Decode() const {
    Map out = given_;
    for (const std::string_view text : texts_) {
        forEachPair(text, [&](std::string_view key, std::string_view value) {
            auto k = QueryUnescape(key);
            auto v = QueryUnescape(value);
            if (k && v) out[std::move(*k)].push_back(std::move(*v));
            return true;
        });
    }
    return out;
}

Values ParseQuery(std::string_view query) {
    Values values;
    values.texts_.push_back(query);
    return values;
}

Values ParseForm(const Request& r) {
    Values values;
    if (hasFormBody(r)) values.texts_.push_back(r.msg.body());
    values.texts_.push_back(r.raw_query);
    return values;
}

std::string FormValue(const Values& values, std::string_view name) {
    return values.First(name).value_or(std::string());
}

}  // namespace platform
