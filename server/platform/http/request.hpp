#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace platform {

namespace http = boost::beast::http;

// One request as a handler sees it. The body has been read whole unless it was larger than
// kMaxBodyBytes, in which case it was drained and left empty with body_too_large set.
struct Request {
    http::request<http::string_body> msg;
    std::string remote_addr;  // "127.0.0.1:40000" or "[::1]:40000"
    std::string path;         // the decoded path of the target
    // The path as sent, where it differs from the decoded path's own escaping.
    std::string raw_path;
    std::string raw_query;  // after "?", without it
    bool body_too_large = false;
    // The router's pattern whose handler serves it, once the router has chosen one; it lives as
    // long as the router.
    std::string_view pattern;
};

}  // namespace platform
