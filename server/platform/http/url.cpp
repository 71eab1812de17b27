/*
 * Checks, splits and rewrites the parts of URLs that an HTTP server meets: request targets, Host
 * values, paths and references. ParseTarget peels a target from the outside in, first the scheme,
 * then the query, then the authority, and unescapes what is left as the path. Path cleaning works
 * on the text alone and never looks at a file system; CleanPath runs the full rewrite just for
 * paths that IsCleanPath turns down. Nothing here keeps state between calls, and malformed input
 * comes back as false or an empty optional.
 */
#include "platform/http/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

namespace platform {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
    return isAlpha(c) || isDigit(c);
}

// Collects the bytes that ForEachUnescaped hands over. When it reports failure the part already
// decoded is dropped, so a caller gets the whole result or none.
std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    const bool ok = ForEachUnescaped(s, plus_is_space, [&](char c) {
        out += c;
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

// RFC 3986 §3.3: a path keeps unreserved characters and the sub-delimiters that do not
// split it; "?" would start the query and "%" an escape, so both are escaped.
constexpr std::array<bool, 256> kPathKeeps = [] {
    std::array<bool, 256> keeps{};
    for (int c = 'a'; c <= 'z'; ++c) keeps[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) keeps[c] = true;
    for (int c = '0'; c <= '9'; ++c) keeps[c] = true;
    // The cast matters where char is signed: the table is indexed by byte value, 0 to 255, and a
    // negative index would fall outside it.
    for (char c : std::string_view("-_.~$&+,/:;=@")) keeps[static_cast<unsigned char>(c)] = true;
    return keeps;
}();

// Writes every byte that keep rejects as %XX, in the given hex digits' case.
template <class Keep>
std::string percentEscape(std::string_view s, Keep keep, const char* hex) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Unsigned, so that the shift below yields 0 to 15: the byte 0xC3 gives the digits at 12
        // and 3, hence "%C3" or "%c3" by the alphabet passed in.
        const auto b = static_cast<unsigned char>(c);
        if (keep(b)) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

// "@" may occur in the userinfo because callers split the authority at its last one: in "a@b@h"
// the userinfo is "a@b" and the host "h".
bool validUserinfo(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return isAlnum(c) ||
               std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
    });
}

// ":" followed by digits only, or nothing.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    // A lone ":" passes, since all_of holds for an empty range. Just the shape is tested, not the
    // number's range.
    return std::all_of(port.begin() + 1, port.end(), isDigit);
}

// RFC 3986 §3.2.2: a host is a bracketed IP literal or a registered name; escapes stand
// only for bytes that could not be written as they are.
bool validAuthority(std::string_view authority) {
    const auto at = authority.rfind('@');
    std::string_view host = authority;
    if (at != std::string_view::npos) {
        if (!validUserinfo(authority.substr(0, at))) return false;
        host = authority.substr(at + 1);
    }
    std::string_view zone;
    if (!host.empty() && host[0] == '[') {
        const auto end = host.rfind(']');
        if (end == std::string_view::npos || !validOptionalPort(host.substr(end + 1))) return false;
        // "%25" is the escaped "%" that sets off an IPv6 zone. For "[fe80::1%25en0]:80" the zone
        // becomes "en0" and host shrinks to "[fe80::1"; the port was checked just before, so
        // losing it here does no harm.
        if (const auto z = host.substr(0, end).find("%25"); z != std::string_view::npos) {
            zone = host.substr(z + 3, end - z - 3);
            host = std::string_view(host.data(), z);
        }
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!validOptionalPort(host.substr(colon))) return false;
    }
    const auto isHex = [](char c) { return HexValue(c) >= 0; };
    for (std::size_t i = 0; i < host.size(); ++i) {
        // What is scanned may still hold the opening bracket and the port, which is why brackets
        // and ":" are among the accepted characters. Bytes from 0x80 up are accepted unescaped.
        const char c = host[i];
        if (c == '%') {
            if (i + 2 >= host.size() || !isHex(host[i + 1]) || !isHex(host[i + 2])) return false;
            // A first digit below 8 means an ASCII byte, which has to be written plainly: "%41" is
            // refused and "%C3" accepted. "%25" is the one exception.
            if (host[i + 1] < '8' && host.substr(i, 3) != "%25") return false;
            i += 2;
        } else if (static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) &&
                   std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) == std::string_view::npos) {
            return false;
        }
    }
    // A zone is held to less than the host: its escapes need two hex digits, but they may stand
    // for ASCII bytes, and other characters are not restricted.
    for (std::size_t i = 0; i < zone.size(); ++i) {
        if (zone[i] == '%' &&
            (i + 2 >= zone.size() || !isHex(zone[i + 1]) || !isHex(zone[i + 2]))) {
            return false;
        }
    }
    return true;
}

bool isUnreservedOrSubDelim(char c) {
    return isAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// RFC 3986 §3.2.2: reg-name = *( unreserved / pct-encoded / sub-delims ).
bool validRegName(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%') {
            if (i + 2 >= name.size() || HexValue(name[i + 1]) < 0 || HexValue(name[i + 2]) < 0) {
                return false;
            }
            i += 2;
        } else if (!isUnreservedOrSubDelim(name[i])) {
            return false;
        }
    }
    return true;
}

// RFC 3986 §3.2.2: what lies between the brackets: IPv6address, or IPvFuture ("v" 1*HEXDIG
// "." 1*( unreserved / sub-delims / ":" )). No zone: RFC 6874 keeps it out of Host.
bool validIpLiteral(std::string_view literal) {
    if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
        const auto dot = literal.find('.');
        // Both sides of the dot need at least one character: "v.a" has its dot at 1 and "v1." ends
        // with it, so both are refused.
        if (dot == std::string_view::npos || dot == 1 || dot + 1 == literal.size()) return false;
        const std::string_view version = literal.substr(1, dot - 1);
        const std::string_view rest = literal.substr(dot + 1);
        return std::all_of(version.begin(), version.end(),
                           [](char c) { return HexValue(c) >= 0; }) &&
               std::all_of(rest.begin(), rest.end(),
                           [](char c) { return c == ':' || isUnreservedOrSubDelim(c); });
    }
    // Text too long for any IPv6 address is refused before it is copied; the copy is needed
    // because inet_pton wants a terminating zero, which a view does not promise.
    if (literal.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(literal).c_str(), &address) == 1;
}

}  // namespace

// Splits value into host and port and checks each. An empty value passes, as does an empty name
// before a port. An IPv6 address has to be in brackets: a bare "::1" splits at its first colon
// into an empty name and the port "::1", which is not all digits.
bool ValidHostField(std::string_view value) {
    std::string_view port;
    if (!value.empty() && value[0] == '[') {
        const auto end = value.find(']');
        if (end == std::string_view::npos || !validIpLiteral(value.substr(1, end - 1))) {
            return false;
        }
        // Everything after the bracket has to be a port, so "[::1]x" fails in the check at the
        // end.
        port = value.substr(end + 1);
    } else {
        const auto colon = value.find(':');
        if (colon != std::string_view::npos) port = value.substr(colon);
        if (!validRegName(value.substr(0, colon))) return false;
    }
    return validOptionalPort(port);
}

// The value of a hex digit in either case, or -1 for any other character; the checks above rely on
// the negative result to spot a broken escape.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> PathUnescape(std::string_view s) {
    return unescape(s, false);
}

// Differs from PathUnescape in passing plus_is_space as true; in a path "+" is an ordinary
// character.
std::optional<std::string> QueryUnescape(std::string_view s) {
    return unescape(s, true);
}

std::string EscapePath(std::string_view path) {
    return percentEscape(
        path, [](unsigned char b) { return kPathKeeps[b]; }, "0123456789ABCDEF");
}

// Leaves all of ASCII alone, "%" included, so escapes already in s are not escaped twice. "é" in
// UTF-8 becomes "%c3%a9", in lower case, unlike EscapePath.
std::string EscapeNonAscii(std::string_view s) {
    return percentEscape(
        s, [](unsigned char b) { return b < 0x80; }, "0123456789abcdef");
}

// Resolves the segments on a stack of views into p, so p's text has to outlive the call, while the
// result is a string of its own. A final slash is lost; CleanPath puts it back.
std::string Clean(std::string_view p) {
    if (p.empty()) return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    while (!p.empty()) {
        const auto slash = p.find('/');
        const std::string_view seg = p.substr(0, slash);
        p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // ".." cancels the segment before it unless that is itself a kept "..". With nothing
            // to cancel it is dropped in a rooted path and kept in a relative one: "/../b" gives
            // "/b", and "a/../../b" gives "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(seg);
            }
            continue;
        }
        parts.push_back(seg);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

// Rooted, without empty, "." or ".." segments except for the empty one after a final slash.
bool IsCleanPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    // The bound includes path.size() so that the empty segment after a final slash is visited too:
    // "/a/" ends with i at 3, its size, and passes, while the empty segment in "/a//b" stops short
    // of the end and fails.
    for (std::size_t i = 1; i <= path.size();) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(i, end - i);
        if (segment.empty() ? end != path.size() : segment == "." || segment == "..") return false;
        i = end + 1;
    }
    return true;
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) return "/";
    if (IsCleanPath(path)) return std::string(path);
    // Taken as rooted, so ".." never climbs above "/".
    std::string out = Clean(path[0] == '/' ? std::string(path) : "/" + std::string(path));
    // Clean drops the final slash, so "/a/b/../" comes back as "/a" and becomes "/a/" again. The
    // size test keeps "/" from turning into "//".
    if (path.back() == '/' && out.size() > 1) out += '/';
    return out;
}

std::optional<std::size_t> SchemeLength(std::string_view ref) {
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const char c = ref[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) return 0;
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::nullopt;
            return i;
        }
        return 0;
    }
    return 0;
}

bool IsLocalReference(std::string_view url) {
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    std::string_view rest = url;
    std::string_view fragment;
    // The fragment goes first, since a "?" or ":" after "#" belongs to it and must not be read as
    // a query or a scheme.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    // A scheme, or a missing one before the colon.
    if (const auto scheme = SchemeLength(rest); !scheme || *scheme > 0) return false;
    // The query is left out of the escape check at the end, which covers the path and the
    // fragment.
    rest = rest.substr(0, rest.find('?'));
    if (rest.empty() || rest[0] != '/') {
        // RFC 3986 §4.2: a colon in the first segment would read as a scheme.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
    } else if (rest.starts_with("//") && !rest.starts_with("///")) {
        std::string_view authority = rest.substr(2);
        const auto slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos && !validUserinfo(authority.substr(0, at))) return false;
        if (!authority.substr(at == std::string_view::npos ? 0 : at + 1).empty()) return false;
    }
    return PathUnescape(rest).has_value() && PathUnescape(fragment).has_value();
}

// RFC 7230 §5.3.
std::optional<Target> ParseTarget(std::string_view method, std::string_view target) {
    if (target.empty()) return std::nullopt;
    Target out;
    if (target == "*") {
        out.path = "*";
        return out;
    }
    std::string_view rest = target;
    std::string_view scheme;
    // CONNECT names a bare host and port. This has to be settled before SchemeLength is asked,
    // which would take "example.com" in "example.com:443" for a scheme.
    const bool authority_only = method == "CONNECT" && target[0] != '/';
    if (authority_only) {
        scheme = "http";
    } else {
        const auto length = SchemeLength(rest);
        if (!length) return std::nullopt;
        if (*length > 0) {
            scheme = rest.substr(0, *length);
            rest.remove_prefix(*length + 1);
        }
    }

    if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
        rest.remove_suffix(1);
    } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
        // The first "?" splits, and later ones stay in the query: "/a?b?c" has the query "b?c".
        out.raw_query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }

    if (authority_only) {
        if (!validAuthority(rest.substr(0, rest.find('/')))) return std::nullopt;
        rest = rest.find('/') == std::string_view::npos ? std::string_view()
                                                        : rest.substr(rest.find('/'));
    } else if (!rest.starts_with('/')) {
        // A scheme with a rootless remainder is opaque and has no path; without a scheme the
        // target is not one a request may carry.
        if (scheme.empty()) return std::nullopt;
        return out;
    } else if (!scheme.empty() && rest.starts_with("//")) {
        // Two slashes open an authority only after a scheme; without one, "//a/b" skips this
        // branch and is taken whole as a path.
        std::string_view authority = rest.substr(2);
        const auto slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        if (!validAuthority(authority.substr(0, slash))) return std::nullopt;
    }

    auto path = PathUnescape(rest);
    if (!path) return std::nullopt;
    out.path = std::move(*path);
    // raw_path is set just when escaping the decoded path does not give back what was sent.
    // "/a%20b" survives the round trip and needs none; "/a%2Fb" decodes to "/a/b", which would
    // lose the difference between an escaped slash and a separator.
    if (EscapePath(out.path) != rest) out.raw_path = rest;
    return out;
}

}  // namespace platform
