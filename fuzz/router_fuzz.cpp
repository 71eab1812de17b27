// Request paths through path cleaning and the router.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/http/form.hpp"
#include "platform/http/serve_mux.hpp"
#include "platform/http/url.hpp"

namespace {

// Rooted, without empty, "." or ".." segments but the empty one after a final slash.
bool isClean(std::string_view p) {
    const std::string s = std::string(p) + "/";
    return p.starts_with('/') && p.find("//") == std::string_view::npos &&
           s.find("/./") == std::string::npos && s.find("/../") == std::string::npos;
}

// A Location header carries only ASCII: other bytes as lower-case %xx.
std::string escapeNonAscii(std::string_view s) {
    std::string out;
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += '%';
            out += "0123456789abcdef"[b >> 4];
            out += "0123456789abcdef"[b & 15];
        }
    }
    return out;
}

// The routes the daemon registers, and a nested subtree; each handler checks what it was given.
const platform::ServeMux& mux() {
    static const platform::ServeMux m = [] {
        platform::ServeMux mx;
        for (const char* pattern :
             {"/", "/web/", "/web/app/", "/channel", "/api/install", "/api/first/"}) {
            const std::string p = pattern;
            mx.Handle(p, [p](platform::ResponseWriter& w, platform::Request& r) {
                FUZZ_CHECK(isClean(r.path));
                FUZZ_CHECK(p.ends_with('/') ? r.path.starts_with(p) : r.path == p);
                w.Header().set("X-Pattern", p);
                w.WriteHeader(299);
            });
        }
        return mx;
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string clean = platform::CleanPath(text);
    FUZZ_CHECK(isClean(clean));
    FUZZ_CHECK(platform::CleanPath(clean) == clean);
    if (!text.empty() && text.back() == '/') FUZZ_CHECK(clean.ends_with('/'));

    // The target as the connection gives it, which never holds a space or a control byte: the
    // unescaped path, and the query as sent.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return 0;
    }
    const std::size_t q = text.find('?');
    const auto path = platform::PathUnescape(text.substr(0, q));
    if (!path || !path->starts_with('/')) return 0;
    platform::Request r;
    r.msg.method(platform::http::verb::get);
    r.msg.target(std::string(text));
    r.path = *path;
    if (q != std::string_view::npos) r.raw_query = std::string(text.substr(q + 1));
    platform::ResponseWriter w;
    mux().ServeHTTP(w, r);

    if (w.Status() == 301) {
        // A redirect names a clean path on this server, which keeps the query.
        const auto location = w.Header()[platform::http::field::location];
        FUZZ_CHECK(location.starts_with('/'));
        const std::string_view sent = location.substr(0, location.find('?'));
        const auto target = platform::PathUnescape(sent);
        FUZZ_CHECK(target && isClean(*target));
        if (!r.raw_query.empty()) FUZZ_CHECK(location.ends_with("?" + escapeNonAscii(r.raw_query)));
    } else {
        FUZZ_CHECK(w.Status() == 299 || w.Status() == 404);
        FUZZ_CHECK(isClean(r.path));
    }
    return 0;
}
