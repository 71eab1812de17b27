/*
 * FormValue gives empty text both for a name that is absent and for one whose value list is empty.
 */
#include "platform/form.hpp"

namespace platform {

Values ParseQuery(std::string_view) { return {}; }
Values ParseForm(const Request&) { return {}; }
std::string FormValue(const Values& values, std::string_view name) {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace platform
