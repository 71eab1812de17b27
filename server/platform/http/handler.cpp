/*
 * Wraps handlers and produces the plain replies they share: text errors, the 404 page and
 * redirects. Each reply sets its headers on the ResponseWriter first, then sends the status, then
 * the body. Redirect resolves a local target against the request path before it writes Location,
 * and passes that same target through HtmlEscape for the body link.
 */
#include "platform/http/handler.hpp"

#include <utility>

#include "platform/http/status_text.hpp"
#include "platform/http/url.hpp"
#include "platform/sys/blocking.hpp"

namespace platform {

Handler MayWait(Handler h) {
    // The scope object lives until h returns or throws, so the wait is accounted for on either way
    // out.
    return [h = std::move(h)](ResponseWriter& w, Request& r) {
        const BlockingScope waiting;
        h(w, r);
    };
}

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

std::string HtmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            // Each input character is looked at once and the output is never rescanned, so the &
            // of an entity just added is not escaped again.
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

void Redirect(ResponseWriter& w, Request& r, std::string_view url, unsigned code) {
    std::string target(url);
    if (IsLocalReference(url)) {
        // RFC 7231 §7.1.2 allows a relative Location, but resolving it here spares
        // clients that get it wrong.
        const std::string_view old_path = r.path.empty() ? std::string_view("/") : r.path;
        // A target without a leading slash replaces the last segment of the old path: "c"
        // requested from "/a/b" becomes "/a/c".
        if (target.empty() || target[0] != '/') {
            target.insert(0, old_path.substr(0, old_path.rfind('/') + 1));
        }
        // The query is set aside so that CleanPath sees the path alone and slashes or dots in the
        // query stay as written.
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
    w.Header().set(http::field::location, EscapeNonAscii(target));
    const auto method = r.msg.method();
    if (!had_type && (method == http::verb::get || method == http::verb::head)) {
        w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    }
    w.WriteHeader(code);
    // HEAD gets the content type above but no body.
    if (!had_type && method == http::verb::get) {
        std::string body = "<a href=\"" + HtmlEscape(target) + "\">";
        body += StatusText(code);
        body += "</a>.\n\n";
        w.Write(body);
    }
}

}  // namespace platform
