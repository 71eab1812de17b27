// The root runner's request decoder, the one parser that runs as root on what the daemon sends:
// a line it accepts says exactly one run, which encodes back to a line it reads the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "installer/run_request.hpp"

namespace {

bool isRunId(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool sameRun(const installer::RunRequest& a, const installer::RunRequest& b) {
    if (a.id != b.id || a.timeLimitMs != b.timeLimitMs || a.killGraceMs != b.killGraceMs ||
        a.words.size() != b.words.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.words.size(); ++i) {
        if (a.words[i].text != b.words[i].text ||
            a.words[i].fromRequest != b.words[i].fromRequest) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    if (const auto run = installer::DecodeRunRequest(line)) {
        FUZZ_CHECK(isRunId(run->id));
        // An action first, never a value; no word can end a C string early.
        FUZZ_CHECK(!run->words.empty() && !run->words.front().fromRequest);
        for (const auto& w : run->words) FUZZ_CHECK(w.text.find('\0') == std::string::npos);
        FUZZ_CHECK(run->killGraceMs >= 0);
        FUZZ_CHECK(!run->timeLimitMs || *run->timeLimitMs >= 0);
        // What decodes re-encodes to a line that decodes to the same run, and encodes the same.
        const std::string encoded = installer::EncodeRunRequest(*run);
        const auto again = installer::DecodeRunRequest(encoded);
        FUZZ_CHECK(static_cast<bool>(again));
        FUZZ_CHECK(sameRun(*run, *again));
        FUZZ_CHECK(installer::EncodeRunRequest(*again) == encoded);
    }

    if (const auto cancel = installer::DecodeCancelRequest(line); cancel && *cancel) {
        FUZZ_CHECK(isRunId(**cancel));
        const auto again = installer::DecodeCancelRequest(installer::EncodeCancelRequest(**cancel));
        FUZZ_CHECK(again && *again && **again == **cancel);
    }
    return 0;
}
