/*
 * Appends a string between double quotes to the caller's buffer.
 */
#include "platform/json.hpp"

namespace platform {

void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    out += s;
    out += '"';
}

}  // namespace platform
