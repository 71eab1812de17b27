#pragma once

#include <string>

namespace platform {

// The text of an errno value as error messages spell it: "no such file or directory", with an
// acronym such as "RFS" left as it is.
std::string ErrnoText(int err);

}  // namespace platform
