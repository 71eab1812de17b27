/*
 * Words an errno value, lowering a first capital that a small letter follows: "Invalid argument"
 * becomes "invalid argument".
 */
#include "platform/sys/sys_error.hpp"

#include <system_error>

namespace platform {

std::string ErrnoText(int err) {
    std::string text = std::generic_category().message(err);
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace platform
