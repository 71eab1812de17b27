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

// A debug build tells of a handler that holds its thread this long outside a blocking scope: its
// route should be declared as one that may wait. Not under a sanitizer, whose slowdown would make
// any handler look slow, nor in a release build.
#if !defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::milliseconds kDefaultHeldReport{100};
#else
inline constexpr std::chrono::milliseconds kDefaultHeldReport{0};
#endif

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
    // Tells error_log of a handler that held its thread longer than this outside a blocking
    // scope; never when zero.
    std::chrono::milliseconds held_report_after = kDefaultHeldReport;
};

}  // namespace platform
