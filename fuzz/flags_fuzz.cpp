// Command lines: arguments separated by NUL bytes, as the kernel hands them over.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/sys/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t end = text.find('\0', i);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(i, end - i));
        i = end + 1;
    }
    if (size == 0) args.clear();

    const platform::FlagResult result =
        platform::ParseStringFlag("installer-server", {"port", "38881", "listen port"}, args);
    const std::string usage = "Usage of installer-server:\n";
    if (!result.exit) {
        FUZZ_CHECK(result.status == 0 && result.stderr_text.empty());
        // The port is the default or a value given on the command line.
        const bool given = std::any_of(args.begin(), args.end(), [&](const std::string& a) {
            return a.find(result.value) != std::string::npos;
        });
        FUZZ_CHECK(result.value == "38881" || given);
    } else if (result.status == 0) {
        FUZZ_CHECK(result.stderr_text.starts_with(usage));
    } else {
        FUZZ_CHECK(result.status == 2);
        FUZZ_CHECK(result.stderr_text.find("\n" + usage) != std::string::npos);
    }

    // The daemon's kind of option set: strings and a switch.
    const std::vector<platform::Flag> flags = {{"port", "38881", "listen port"},
                                               {"listen", "", "listen address"},
                                               {"version", "false", "print the version", true}};
    const platform::ParsedFlags parsed = platform::ParseFlags("installer-server", flags, args);
    if (!parsed.exit) {
        FUZZ_CHECK(parsed.values.size() == flags.size());
        FUZZ_CHECK(parsed.Value("version") == "true" || parsed.Value("version") == "false");
        for (const auto& f : flags) {
            // A value not given is the default; one given came from the command line.
            if (!parsed.Given(f.name)) FUZZ_CHECK(parsed.Value(f.name) == f.default_value);
        }
        // The port agrees with the one-option parser wherever no other option is in the way.
        if (parsed.given.size() <= 1 && !parsed.Given("listen") && !parsed.Given("version")) {
            FUZZ_CHECK(!result.exit && parsed.Value("port") == result.value);
        }
    } else if (parsed.status == 0) {
        FUZZ_CHECK(parsed.stderr_text.starts_with(usage));
    } else {
        FUZZ_CHECK(parsed.status == 2);
        FUZZ_CHECK(parsed.stderr_text.find("\n" + usage) != std::string::npos);
    }
    return 0;
}
