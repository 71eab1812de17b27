#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace platform {

// One option a program takes, as its usage text shows it.
struct Flag {
    std::string name;           // "port", given as -port
    std::string default_value;  // the value when the option is not given; "false" for a switch
    std::string usage;          // "listen port"
    // A switch: -name alone sets it to "true", -name=false clears it; it never takes the next
    // argument as its value.
    bool is_bool = false;
};

// The outcome of reading the command line: the value of every option, or an exit, with what to
// write to standard error first.
struct ParsedFlags {
    bool exit = false;
    int status = 0;
    std::string stderr_text;
    std::map<std::string, std::string> values;  // every option, its default unless given
    std::set<std::string> given;                // the options named on the command line

    const std::string& Value(const std::string& name) const { return values.at(name); }
    bool Given(const std::string& name) const { return given.count(name) > 0; }
    bool On(const std::string& name) const { return Value(name) == "true"; }
};

// args excludes the program path; program is used in the usage text, which lists the options
// by name.
ParsedFlags ParseFlags(const std::string& program, const std::vector<Flag>& flags,
                       const std::vector<std::string>& args);

// The one string option of a program that takes no other.
struct StringFlag {
    std::string name;
    std::string default_value;
    std::string usage;
};

struct FlagResult {
    bool exit = false;
    int status = 0;
    std::string stderr_text;
    std::string value;
};

FlagResult ParseStringFlag(const std::string& program, const StringFlag& flag,
                           const std::vector<std::string>& args);

}  // namespace platform
