#pragma once

#include <cstdint>
#include <optional>

#include "platform/http/handler.hpp"
#include "platform/http/stream.hpp"

namespace platform {

// Refuses a request in general words with status, asking the client to close; the connection
// ends once it has gone.
void ReplyErrorAndClose(Stream& stream, unsigned status);

// A reply whose head has gone to the stream, with what is still to be made of its body.
struct ReplyInProgress {
    bool keep_alive = false;  // whether the connection may carry another request after it
    std::optional<StreamBody> stream;
    std::uint64_t left = 0;  // of the stream's promised length
};

// Starts the reply a handler made to req, framed as its status, method and version call for:
// its head and whatever body is already made go to the stream, which keeps what the peer does
// not take at once. nullopt once the connection failed.
std::optional<ReplyInProgress> StartReply(Stream& stream,
                                          const http::request<http::string_body>& req,
                                          ResponseWriter& w, bool keep_alive);

enum class ReplyStep {
    kDone,          // all of it has gone
    kWaitWritable,  // the peer takes no more for now
    kWaitWake,      // the streamed body waits for its wake
    kFailed,
};

// Sends as much more of the reply as goes without waiting.
ReplyStep ContinueReply(Stream& stream, ReplyInProgress& reply, const StreamBody::Wake& wake);

}  // namespace platform
