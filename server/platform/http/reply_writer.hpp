#pragma once

#include "platform/http/handler.hpp"
#include "platform/http/stream.hpp"

namespace platform {

// Refuses a request in general words with status and ends the connection, reading for a while
// what the client still sends.
void ReplyErrorAndClose(Stream& stream, unsigned status);

// Sends the reply a handler made to req, framed as its status, method and version call for.
// Returns whether the connection may carry another request.
bool WriteReply(Stream& stream, const http::request<http::string_body>& req, ResponseWriter& w,
                bool keep_alive);

}  // namespace platform
