/*
 * Builds small complete replies (plain-text errors and redirects) and holds the escaping helpers
 * they and other code use. Error and Redirect both fill in headers, then call WriteHeader, then
 * write the body. Redirect first asks isLocalReference whether its target is a path on this
 * server, and only then resolves it against the request's path. Both percent-escapers run through
 * percentEscape and differ only in which bytes they keep and in the case of their hex digits.
 * There is no shared mutable state; the one table is built at compile time.
 */
#include "platform/http.hpp"

#include <array>

#include "platform/form.hpp"
#include "platform/serve_mux.hpp"

namespace platform {

// Replaces a content type set earlier, since the body is now plain text. Other headers stay, which
// is how a 416 reply keeps the Content-Range set before this call.
void Error(ResponseWriter& w, std::string_view text, unsigned status) {
    w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
    w.Header().set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    w.Write(text);
    w.Write("\n");
}

void NotFound(ResponseWriter& w, Request&) {
    Error(w, "404 page not found", 404);
}

// The views point at string literals, so they stay valid for the whole run. A code without a case,
// such as 306, gives an empty view rather than a failure.
std::string_view StatusText(unsigned code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

namespace {

// RFC 3986 §3.3: a path keeps unreserved characters and the sub-delimiters that do not
// split it; "?" would start the query and "%" an escape, so both are escaped.
constexpr std::array<bool, 256> kPathKeeps = [] {
    // Indexed by byte value. Bytes not set here stay false, including those from 0x80 up, so a
    // UTF-8 "é" (C3 A9) becomes "%C3%A9". The slash is kept so that separators survive.
    std::array<bool, 256> keeps{};
    for (int c = 'a'; c <= 'z'; ++c) keeps[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) keeps[c] = true;
    for (int c = '0'; c <= '9'; ++c) keeps[c] = true;
    for (char c : std::string_view("-_.~$&+,/:;=@")) keeps[static_cast<unsigned char>(c)] = true;
    return keeps;
}();

// Compares ASCII ranges directly, so the result depends on no locale and negative char values are
// simply rejected.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "@" is accepted because the caller splits at the last one, so earlier ones belong to the
// userinfo.
bool validUserinfo(std::string_view s) {
    for (char c : s) {
        if (isAlpha(c) || isDigit(c)) continue;
        if (std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Whether url is a well-formed URL reference without scheme or host, that is, a path on this
// server that a redirect may resolve against the request's path. Anything else is left as given.
bool isLocalReference(std::string_view url) {
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    // The fragment goes first, so that a colon, slash or question mark inside it is not taken for
    // part of the path or query.
    std::string_view rest = url;
    std::string_view fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') return false;  // a scheme, or a missing one before the colon
        break;
    }
    // Cut only after the scheme scan; from here on a colon in the query, as in "?next=a:b", cannot
    // matter.
    rest = rest.substr(0, rest.find('?'));
    if (rest.empty() || rest[0] != '/') {
        // RFC 3986 §4.2: a colon in the first segment would read as a scheme.
        if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
    } else if (rest.starts_with("//") && !rest.starts_with("///")) {
        // After two slashes comes an authority up to the next slash. "//example/x" has the host
        // "example", so it is not local; only an empty host passes, and the path after it is
        // checked further.
        std::string_view authority = rest.substr(2);
        const auto slash = authority.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
        authority = authority.substr(0, slash);
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos && !validUserinfo(authority.substr(0, at))) return false;
        if (!authority.substr(at == std::string_view::npos ? 0 : at + 1).empty()) return false;
    }
    // A bad escape such as "%zz" in the path or fragment makes the reference malformed. Empty text
    // still counts as success, hence has_value; the query is not checked.
    return PathUnescape(rest).has_value() && PathUnescape(fragment).has_value();
}

// Writes every byte that keep rejects as %XX, in the given hex digits' case.
template <class Keep>
std::string percentEscape(std::string_view s, Keep keep, const char* hex) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Char may be signed; without the cast a byte such as 0xE9 could be negative and index
        // outside the digits. As unsigned it splits into 14 and 9, giving "%e9" with lower-case
        // digits.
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

// Keeps "%" along with the rest of ASCII, so escapes already in a URL are not escaped twice.
std::string hexEscapeNonAscii(std::string_view s) {
    return percentEscape(
        s, [](unsigned char b) { return b < 0x80; }, "0123456789abcdef");
}

}  // namespace

// Each input character is replaced once, so the entities written here are not escaped again. Both
// quote marks are covered because Redirect puts the result inside a quoted attribute.
std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Expects an unescaped path: "%" itself is escaped, so "%41" becomes "%2541".
std::string EscapePath(std::string_view path) {
    return percentEscape(
        path, [](unsigned char b) { return kPathKeeps[b]; }, "0123456789ABCDEF");
}

void Redirect(ResponseWriter& w, Request& r, std::string_view url, unsigned code) {
    std::string target(url);
    if (isLocalReference(url)) {
        // RFC 7231 §7.1.2 allows a relative Location, but resolving it here spares
        // clients that get it wrong.
        const std::string_view old_path = r.path.empty() ? std::string_view("/") : r.path;
        // Keeps the request path through its last slash: "c" requested from "/a/b" becomes "/a/c",
        // and an empty url becomes "/a/". With no slash, npos + 1 wraps to 0 and nothing is
        // prepended.
        if (target.empty() || target[0] != '/') {
            target.insert(0, old_path.substr(0, old_path.rfind('/') + 1));
        }
        // The query is set aside so that CleanPath cannot alter slashes or dots inside it.
        std::string query;
        if (const auto q = target.find('?'); q != std::string::npos) {
            query = target.substr(q);
            target.resize(q);
        }
        target = CleanPath(target) + query;
    }

    // RFC 7231 §6.4: a short hypertext note for clients that do not follow redirects,
    // unless the handler chose a content type itself.
    const bool had_type = w.Header().count(http::field::content_type) > 0;
    // Only the header gets the escaped form; the body's link uses target itself, escaped for HTML.
    w.Header().set(http::field::location, hexEscapeNonAscii(target));
    const auto method = r.msg.method();
    // HEAD gets the same content type as GET but no body. Other methods get neither.
    if (!had_type && (method == http::verb::get || method == http::verb::head)) {
        w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    }
    w.WriteHeader(code);
    if (!had_type && method == http::verb::get) {
        std::string body = "<a href=\"" + HtmlEscape(target) + "\">";
        body += StatusText(code);
        body += "</a>.\n\n";
        w.Write(body);
    }
}

}  // namespace platform
