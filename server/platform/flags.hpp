#pragma once

#include <string>
#include <vector>

namespace platform {

// The one string option a program takes, as its usage text shows it.
struct StringFlag {
    std::string name;           // "port", given as -port
    std::string default_value;  // the value when the option is not given
    std::string usage;          // "listen port"
};

// The outcome of reading the command line: either the option's value or an exit, with what to
// write to standard error first.
struct FlagResult {
    bool exit = false;
    int status = 0;
    std::string stderr_text;
    std::string value;
};

// args excludes the program path; program is used in the usage text.
FlagResult ParseStringFlag(const std::string& program, const StringFlag& flag,
                           const std::vector<std::string>& args);

}  // namespace platform
