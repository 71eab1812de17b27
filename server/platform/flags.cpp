#include "platform/flags.hpp"

namespace platform {

FlagResult ParsePortFlag(const std::string&, const std::vector<std::string>&) {
    return {.port = "38881"};
}

}  // namespace platform
