#include "platform/http/reply_head.hpp"

#include <cstdio>

#include "platform/http/handler.hpp"

namespace platform {

namespace {

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    // A line break in a value would start a header of the client's choosing.
    for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
}

}  // namespace

std::string ReplyHead(unsigned version, unsigned status, const boost::beast::http::fields& fields) {
    std::string out = version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    char code[8];
    std::snprintf(code, sizeof code, "%03u ", status);
    out += code;
    const std::string_view reason = StatusText(status);
    out += reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
    out += "\r\n";
    for (const auto& f : fields) appendHeaderLine(out, f.name_string(), f.value());
    out += "\r\n";
    return out;
}

}  // namespace platform
