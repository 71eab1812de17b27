#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"

namespace platform {

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses an application/x-www-form-urlencoded text; pairs holding ";" or a bad escape are
// dropped, the rest kept in order.
Values ParseQuery(std::string_view query);

// The request's form: values of a form-encoded POST, PUT or PATCH body first, then the query's.
Values ParseForm(const Request& r);

// The first value of name, or the empty text.
std::string FormValue(const Values& values, std::string_view name);

// Decodes each %XX of a path; "+" stays as it is. Empty when an escape is malformed.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace platform
