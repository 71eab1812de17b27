/*
 * Builds a reply's head in one string: the status line, then each field in the container's order,
 * with line breaks in values blanked so that no value can end its line early.
 */
#include "platform/http/reply_head.hpp"

#include <string>

#include "platform/http/handler.hpp"
#include "platform/http/status_text.hpp"

namespace platform {

namespace {

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    // A line break in a value would start a header of the client's choosing.
    if (value.find_first_of("\r\n") == std::string_view::npos) {
        out += value;
    } else {
        // Each break character becomes one space, so CR LF leaves two and the length is unchanged.
        for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    out += "\r\n";
}

}  // namespace

std::string ReplyHead(unsigned version, unsigned status, const boost::beast::http::fields& fields) {
    std::string out;
    out.reserve(256);
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    // Digits are made without a temporary string: 404 gives 4, 40 % 10 = 0 and 404 % 10 = 4.
    if (status >= 100 && status <= 999) {
        out += static_cast<char>('0' + status / 100);
        out += static_cast<char>('0' + status / 10 % 10);
        out += static_cast<char>('0' + status % 10);
    } else {
        std::string code = std::to_string(status);
        // 7 becomes 007; codes above 999 keep every digit.
        if (code.size() < 3) code.insert(0, 3 - code.size(), '0');
        out += code;
    }
    out += ' ';
    const std::string_view reason = StatusText(status);
    if (reason.empty()) {
        out += "status code ";
        out += std::to_string(status);
    } else {
        out += reason;
    }
    out += "\r\n";
    for (const auto& f : fields) appendHeaderLine(out, f.name_string(), f.value());
    out += "\r\n";
    return out;
}

}  // namespace platform
