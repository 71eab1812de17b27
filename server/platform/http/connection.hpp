#pragma once

#include <string>

#include "platform/http/body_budget.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/server_options.hpp"
#include "platform/http/stream.hpp"

namespace platform {

// What every connection of a server shares.
struct ConnectionContext {
    ConnectionContext(Handler h, const ServerOptions& options);

    Handler handler;
    ErrorLog log;  // never empty
    BodyBudget bodies;
};

// Serves the requests that arrive on stream, one after the other, with the context's handler:
// reads each (refusing with a reply what is malformed), runs the handler and writes its reply.
// Returns once the peer is gone, a reply ends the connection, or the handler throws (which ends
// it without a reply, and is told to the context's log). Handlers see remote_addr as the
// request's.
void ServeConnection(Stream& stream, ConnectionContext& context, const std::string& remote_addr);

}  // namespace platform
