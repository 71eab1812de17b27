#include "platform/text/json.hpp"

#include <array>
#include <cstddef>

#include "platform/text/utf8.hpp"

namespace platform {

namespace {

// Per byte: 0 copies as is, kMultiByte starts (or breaks) a UTF-8 sequence, 'u' is written as
// \u00XX, and any other value c is written as a backslash and c.
constexpr char kMultiByte = 1;

constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> t{};
    for (std::size_t b = 0; b < 0x20; ++b) t[b] = 'u';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    // HTML-significant characters, so that a reply cannot close a script element.
    t['<'] = 'u';
    t['>'] = 'u';
    t['&'] = 'u';
    for (std::size_t b = 0x80; b < 0x100; ++b) t[b] = kMultiByte;
    return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends s escaped as the inside of a JSON string.
void appendEscaped(std::string& out, std::string_view s) {
    const char* const data = s.data();
    const std::size_t n = s.size();
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(data[i]);
        const char kind = kEscapes[b];
        if (kind == 0) {
            ++i;
            continue;
        }
        if (kind == kMultiByte) {
            const Rune r = DecodeRune(s.substr(i));
            // Line and paragraph separators end a statement in older JavaScript parsers.
            if (r.value == kInvalidRune && r.size == 1) {
                out.append(data + start, i - start).append("\\ufffd");
            } else if (r.value == 0x2028 || r.value == 0x2029) {
                out.append(data + start, i - start)
                    .append(r.value == 0x2028 ? "\\u2028" : "\\u2029");
            } else {
                i += r.size;
                continue;
            }
            i += r.size;
            start = i;
            continue;
        }
        out.append(data + start, i - start);
        if (kind == 'u') {
            const char esc[] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
            out.append(esc, sizeof esc);
        } else {
            const char esc[] = {'\\', kind};
            out.append(esc, sizeof esc);
        }
        start = ++i;
    }
    out.append(data + start, n - start);
}

// A long line is encoded a slice at a time, so that it never needs scratch space of its size.
constexpr std::size_t kSliceBytes = 64 << 10;

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    appendEscaped(out, s);
    out += '"';
}

void AppendJsonStringArray(std::string& out, std::span<const std::string> items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        AppendJsonString(out, items[i]);
    }
    out += ']';
}

void JsonItems::push_back(std::string_view line) {
    scratch_.clear();
    if (count_ != 0) scratch_ += ',';
    scratch_ += '"';
    while (line.size() > kSliceBytes) {
        const std::size_t cut = RuneBoundary(line, kSliceBytes);
        appendEscaped(scratch_, line.substr(0, cut));
        text_.Append(scratch_);
        scratch_.clear();
        line.remove_prefix(cut);
    }
    appendEscaped(scratch_, line);
    scratch_ += '"';
    text_.Append(scratch_);
    ++count_;
    // One huge line must not keep its scratch space for good.
    if (scratch_.capacity() > (64 << 10)) std::string().swap(scratch_);
}

}  // namespace platform
