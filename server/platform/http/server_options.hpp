#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/http/limits.hpp"

namespace platform {

// Where the HTTP layer tells what went wrong outside any reply (a handler that threw, a failed
// accept or handshake): one message a call, ending with a line feed.
using ErrorLog = std::function<void(std::string_view)>;

// What an HttpServer is told besides its handler. The defaults are the daemon's own.
struct ServerOptions {
    // Standard error when empty.
    ErrorLog error_log;
    // Where a handler that failed is told, with its trace; error_log when empty.
    ErrorLog panic_log;
    // The request bodies that all connections together hold in memory.
    std::uint64_t max_buffered_body_bytes = kMaxBufferedBodyBytes;
    // The memory that the unfinished request heads of all connections together hold; past it,
    // the heads stalled longest are dropped.
    std::size_t max_pending_head_bytes = kMaxPendingHeadBytes;
    // The ceiling on open connections, past which idle and stalled ones are closed to let new
    // clients in; 0 derives it from the descriptor limit.
    std::size_t max_connections = 0;
    // The threads that do HTTP work; 0 for one a core (at least two).
    int http_threads = 0;
    // Called by the accepting loop at least this often while it serves (a service manager's
    // watchdog); never when the period is zero.
    std::function<void()> alive;
    std::chrono::milliseconds alive_period{0};
};

}  // namespace platform
