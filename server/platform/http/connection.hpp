#pragma once

#include <string>

#include "platform/http/body_budget.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/stream.hpp"

namespace platform {

// Serves the requests that arrive on stream, one after the other, with handler: reads each
// (refusing with a reply what is malformed), runs the handler and writes its reply. Returns once
// the peer is gone, a reply ends the connection, or the handler throws (which ends it without a
// reply). Handlers see remote_addr as the request's.
void ServeConnection(Stream& stream, const Handler& handler, BodyBudget& bodies,
                     const std::string& remote_addr);

}  // namespace platform
