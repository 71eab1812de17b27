#include "platform/sys/flags.hpp"

#include <algorithm>
#include <string_view>

namespace platform {

namespace {

// Go's flag package quotes a default with %q; the defaults here need no escapes beyond these.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string usageText(const std::string& program, const std::vector<Flag>& flags) {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string text = "Usage of " + program + ":\n";
    for (const Flag* f : sorted) {
        std::string line = "  -" + f->name;
        if (!f->is_bool) line += " string";
        // A one-letter switch keeps its usage on the same line.
        line += line.size() <= 4 ? "\t" : "\n    \t";
        line += f->usage;
        const bool zero = f->is_bool ? f->default_value == "false" : f->default_value.empty();
        if (!zero)
            line += " (default " + (f->is_bool ? f->default_value : quoted(f->default_value)) + ")";
        text += line + "\n";
    }
    return text;
}

// The spellings of true and false that Go's strconv.ParseBool takes.
bool parseBool(std::string_view text, bool& out) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    const auto in = [&](const auto& list) {
        return std::find(std::begin(list), std::end(list), text) != std::end(list);
    };
    if (in(kTrue)) {
        out = true;
    } else if (in(kFalse)) {
        out = false;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Follows the conventions of Go's flag package, whose messages and exit statuses callers and
// scripts already rely on: one or two dashes, "=value" or the next argument as the value, and
// the first non-option argument (or "--") ending the options.
ParsedFlags ParseFlags(const std::string& program, const std::vector<Flag>& flags,
                       const std::vector<std::string>& args) {
    ParsedFlags result;
    for (const auto& f : flags) result.values[f.name] = f.default_value;
    auto fail = [&](std::string_view message) {
        result.exit = true;
        result.status = 2;
        result.stderr_text.append(message).append("\n").append(usageText(program, flags));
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
        const auto flag =
            std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
        if (flag == flags.end()) {
            if (name == "help" || name == "h") {
                result.exit = true;
                result.status = 0;
                result.stderr_text = usageText(program, flags);
                return result;
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (flag->is_bool) {
            bool on = true;
            if (hasValue && !parseBool(value, on)) {
                return fail("invalid boolean value " + quoted(value) + " for -" + flag->name +
                            ": parse error");
            }
            value = on ? "true" : "false";
        } else if (!hasValue) {
            // A string option takes the next argument whatever it looks like, even "-h".
            if (i == args.size()) return fail("flag needs an argument: -" + flag->name);
            value = args[i++];
        }
        result.values[flag->name] = value;
        result.given.insert(flag->name);
    }
    return result;
}

FlagResult ParseStringFlag(const std::string& program, const StringFlag& flag,
                           const std::vector<std::string>& args) {
    const ParsedFlags parsed =
        ParseFlags(program, {{flag.name, flag.default_value, flag.usage}}, args);
    return {.exit = parsed.exit,
            .status = parsed.status,
            .stderr_text = parsed.stderr_text,
            .value = parsed.values.at(flag.name)};
}

}  // namespace platform
