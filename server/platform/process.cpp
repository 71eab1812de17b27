#include "platform/process.hpp"

namespace platform {

std::string ExitStatus::ErrorText() const { return error; }
ExitStatus RunProcess(const std::vector<std::string>&, const std::function<void(std::string_view)>&) {
    return {};
}

}  // namespace platform
