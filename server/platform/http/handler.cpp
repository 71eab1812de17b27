#include "platform/http/handler.hpp"

#include "platform/http/url.hpp"

namespace platform {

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

void Redirect(ResponseWriter& w, Request& r, std::string_view url, unsigned code) {
    std::string target(url);
    if (IsLocalReference(url)) {
        // RFC 7231 §7.1.2 allows a relative Location, but resolving it here spares
        // clients that get it wrong.
        const std::string_view old_path = r.path.empty() ? std::string_view("/") : r.path;
        if (target.empty() || target[0] != '/') {
            target.insert(0, old_path.substr(0, old_path.rfind('/') + 1));
        }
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
    if (!had_type && method == http::verb::get) {
        std::string body = "<a href=\"" + HtmlEscape(target) + "\">";
        body += StatusText(code);
        body += "</a>.\n\n";
        w.Write(body);
    }
}

}  // namespace platform
