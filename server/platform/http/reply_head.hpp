#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>

namespace platform {

// The status line and header of a reply, as sent: "HTTP/1.1 200 OK\r\n", each field on its own
// line, and the empty line. version is 10 or 11.
std::string ReplyHead(unsigned version, unsigned status, const boost::beast::http::fields& fields);

}  // namespace platform
