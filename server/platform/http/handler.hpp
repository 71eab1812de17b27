#pragma once

// What a handler is given and the plain replies any handler may give.

#include <functional>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform {

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A route whose handler may wait for something other than its own work (another process, a
// peer that may never answer): its thread is replaced in the pool for as long as the handler
// runs, so that a wait never holds up requests that do not. Declared where the route is
// registered, so that no new caller of a wait below it can forget it.
Handler MayWait(Handler h);

// Writes text followed by a line feed as a plain-text reply with the given status.
void Error(ResponseWriter& w, std::string_view text, unsigned status);
void NotFound(ResponseWriter& w, Request& r);

// Escapes text for HTML: & < > " and '.
std::string HtmlEscape(std::string_view s);

// Replies with a redirect to url, as a browser expects: Location header, and a short HTML body
// for GET and HEAD.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, unsigned code);

}  // namespace platform
