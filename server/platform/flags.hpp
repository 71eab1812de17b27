#pragma once

#include <string>
#include <vector>

namespace platform {

// The outcome of reading the command line: either the port to use or an exit, with what to
// write to standard error first.
struct FlagResult {
    bool exit = false;
    int status = 0;
    std::string stderr_text;
    std::string port;
};

// args excludes the program path; program is used in the usage text.
FlagResult ParsePortFlag(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
