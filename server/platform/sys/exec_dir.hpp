#pragma once

#include <string>

namespace platform {

// The directory of the running executable with links resolved, or "." if it cannot be had.
std::string GetExecDir();

}  // namespace platform
