#pragma once

#include <string>

#include "platform/sys/result.hpp"

namespace installer {

// Checks that dir, the product's folder, holds an executable service.sh; otherwise says what is
// wrong in one line for the operator.
platform::Result<void> CheckProductDir(const std::string& dir);

// Checks that dir, the product's folder, holds an executable service.sh and makes it the working
// directory, where every command line runs ./service.sh; otherwise says what is wrong in one
// line for the operator.
platform::Result<void> EnterProductDir(const std::string& dir);

}  // namespace installer
