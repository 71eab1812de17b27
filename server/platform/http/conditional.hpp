#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/http/handler.hpp"

namespace platform {

// When a representation last changed.
struct ModTime {
    std::int64_t sec = 0;
    long nsec = 0;
    // The epoch stands for "unknown", as a file system gives it to files without a real time.
    bool Unknown() const { return sec == 0 && nsec == 0; }
};

// Sets Last-Modified, unless the time is unknown.
void SetLastModified(ResponseWriter& w, const ModTime& mt);

// Evaluates the request's preconditions against the reply's ETag and mt. Returns true when the
// reply is complete (304 or 412); otherwise the Range header still to honour, empty if If-Range
// rules it out.
std::pair<bool, std::string_view> CheckPreconditions(ResponseWriter& w, const Request& r,
                                                     const ModTime& mt);

// Whether a GET or HEAD asks only for a representation changed after mt, and it was not.
bool NotModifiedSince(const Request& r, const ModTime& mt);

// Replies 304: a 304 carries no representation metadata but what guides caches.
void WriteNotModified(ResponseWriter& w);

}  // namespace platform
