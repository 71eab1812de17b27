#pragma once

// What one request, and all connections together, may make the server hold.

#include <cstddef>
#include <cstdint>

namespace platform {

inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::uint64_t kMaxBodyBytes = 10 << 20;
// The most a connection's read buffer holds: a whole header, and room for what follows it in the
// same reads. A line the parser must see whole (a chunk size with its extensions, a trailer) that
// outgrows it is refused with 400.
inline constexpr std::size_t kMaxReadBufferBytes = kMaxHeaderBytes + (64 << 10);
// A read buffer grown past this by one request is given back before the connection goes on.
inline constexpr std::size_t kReadBufferKeepBytes = 64 << 10;
// The request bodies that all connections together hold in memory. A body larger than
// kSmallBodyBytes takes room as its bytes arrive, waiting when there is none, so that many
// clients at once cannot make the daemon hold more; small ones, all this daemon's own forms,
// never wait.
inline constexpr std::uint64_t kMaxBufferedBodyBytes = 32 << 20;
inline constexpr std::uint64_t kSmallBodyBytes = 64 << 10;
// The memory that unfinished request heads across all connections hold at most.
inline constexpr std::size_t kMaxPendingHeadBytes = 64 << 20;

}  // namespace platform
