#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/http/handler.hpp"

namespace platform {

// Where the HTTP layer tells what went wrong outside any reply (a handler that threw, a failed
// accept or handshake): one message a call, ending with a line feed.
using ErrorLog = std::function<void(std::string_view)>;

// What an HttpServer is told besides its handler. The defaults are the daemon's own.
struct ServerOptions {
    // Standard error when empty.
    ErrorLog error_log;
    // The request bodies that all connections together hold in memory.
    std::uint64_t max_buffered_body_bytes = kMaxBufferedBodyBytes;
};

}  // namespace platform
