#include "platform/flags.hpp"

#include <string_view>

namespace platform {

namespace {

std::string usageText(const std::string& program, const StringFlag& flag) {
    return "Usage of " + program + ":\n  -" + flag.name + " string\n    \t" + flag.usage +
           " (default \"" + flag.default_value + "\")\n";
}

}  // namespace

// Follows the conventions of Go's flag package, whose messages and exit statuses callers and
// scripts already rely on: one or two dashes, "=value" or the next argument as the value, and
// the first non-option argument (or "--") ending the options.
FlagResult ParseStringFlag(const std::string& program, const StringFlag& flag,
                           const std::vector<std::string>& args) {
    FlagResult result{.value = flag.default_value};
    auto fail = [&](std::string_view message) {
        result.exit = true;
        result.status = 2;
        result.stderr_text.append(message).append("\n").append(usageText(program, flag));
        return result;
    };

    for (std::size_t i = 0; i < args.size();) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;
            dashes = 2;
        }
        std::string_view name = arg.substr(dashes);
        if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
        ++i;

        bool hasValue = false;
        std::string_view value;
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name != flag.name) {
            if (name == "help" || name == "h") {
                result.exit = true;
                result.status = 0;
                result.stderr_text = usageText(program, flag);
                return result;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        // A string option takes the next argument whatever it looks like, even "-h".
        if (!hasValue) {
            if (i == args.size()) return fail("flag needs an argument: -" + flag.name);
            value = args[i++];
        }
        result.value = value;
    }
    return result;
}

}  // namespace platform
