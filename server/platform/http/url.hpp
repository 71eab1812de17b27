#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of a hex digit, or -1 for any other character.
int HexValue(char c);

// Hands each byte that s decodes to, in order, to take: %XX as its byte, "+" as a space when
// plus_is_space. False at a malformed escape, or as soon as take returns false, so that a caller
// comparing decoded text need decode no further than the first difference.
template <class Take>
bool ForEachUnescaped(std::string_view s, bool plus_is_space, Take take) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size()) return false;
            const int hi = HexValue(s[i + 1]);
            const int lo = HexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        if (!take(c)) return false;
    }
    return true;
}

// Decodes each %XX of a path; "+" stays as it is. Empty when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view s);

// Decodes each %XX of a query value and "+" as a space. Empty when an escape is malformed.
std::optional<std::string> QueryUnescape(std::string_view s);

// Escapes a decoded URL path the way a URL's path is written: every byte but letters, digits and
// "-_.~$&+,/:;=@" as %XX.
std::string EscapePath(std::string_view path);

// Escapes every byte outside ASCII as %xx, as a Location header must carry it.
std::string EscapeNonAscii(std::string_view s);

// The lexical clean of a slash-separated path: "." and ".." segments resolved, slashes
// collapsed, no final slash; ".." cannot climb above a rooted path; "." for nothing left.
std::string Clean(std::string_view path);

// The clean form of a request path: rooted, and with its final slash kept.
std::string CleanPath(std::string_view path);

// Whether CleanPath would return path unchanged.
bool IsCleanPath(std::string_view path);

// The length of the scheme that starts ref, before its colon: 0 when ref has none, empty when a
// colon comes before any scheme character.
std::optional<std::size_t> SchemeLength(std::string_view ref);

// Whether url is a well-formed URL reference without scheme or host, that is, a path on this
// server that a redirect may resolve against the request's path.
bool IsLocalReference(std::string_view url);

// Whether value may be a Host field's: RFC 9110 §7.2's uri-host [":" port], that is a
// registered name (letters, digits, "-._~", the sub-delimiters "!$&'()*+,;=" and %XX escapes; an
// IPv4 address is one too) or a bracketed IP literal, then an optional ":" and digits. Empty is
// valid: the target may have no authority to name.
bool ValidHostField(std::string_view value);

// The parts of a request target.
struct Target {
    std::string path;       // decoded
    std::string raw_path;   // as sent, where it differs from the decoded path's own escaping
    std::string raw_query;  // after "?", without it
};

// Splits a request target: origin form "/path?query", absolute form "http://host/path?query",
// authority form "host:port" for CONNECT, and "*". Empty for a target that is none of these or
// whose escapes are malformed.
std::optional<Target> ParseTarget(std::string_view method, std::string_view target);

}  // namespace platform
