#pragma once

#include <optional>
#include <string>

namespace installer {

// Checks that dir, the product's folder, holds an executable service.sh and makes it the working
// directory, where every command line runs ./service.sh. Returns what is wrong in one line for
// the operator, or nothing on success.
std::optional<std::string> EnterProductDir(const std::string& dir);

}  // namespace installer
