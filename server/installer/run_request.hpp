#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "installer/command_line.hpp"
#include "platform/sys/result.hpp"

namespace installer {

// What the daemon may ask the root runner: to start the run id of the control script with these
// words. Never a command line, a path or an environment: the runner makes those itself, so that
// whoever holds the daemon can ask for no more than a token holder can.
struct RunRequest {
    std::string id;  // 16 lower-case hexadecimal digits
    ActionWords words;
    std::optional<std::int64_t> timeLimitMs;  // the run's time limit, if any
    std::int64_t killGraceMs = 10'000;        // between SIGTERM and SIGKILL when it is stopped
};

// One request as one line of JSON.
std::string EncodeRunRequest(const RunRequest& request);

// The request in line, or why it is refused: not JSON of the expected shape, an id that is not 16
// hexadecimal digits, a first word that is no action of the control script, a fixed word that
// is not one of the script's own words, a word holding a NUL byte.
platform::Result<RunRequest> DecodeRunRequest(std::string_view line);

// Or to cancel the run id, which it started: {"op":"cancel","id":ID}.
std::string EncodeCancelRequest(const std::string& id);
// The id of a cancel request, nullopt for a line that is no cancel request, or why a cancel
// request is refused.
platform::Result<std::optional<std::string>> DecodeCancelRequest(std::string_view line);

// Or whether it is there to serve: {"op":"ping"}, answered {"ready":true}.
std::string EncodePingRequest();
bool IsPingRequest(std::string_view line);
std::string EncodePingAnswer();

// The runner's answer to a cancel: asked (the keeper got it), or the keeper has ended (error
// empty), or why it could not be asked.
struct CancelAnswer {
    bool asked = false;
    std::string error;
};
std::string EncodeCancelAnswer(const CancelAnswer& answer);
CancelAnswer DecodeCancelAnswer(std::string_view line);

// The runner's answer: the keeper's pid, or why the run could not start.
struct RunStarted {
    long keeper = -1;
    std::string error;
};
std::string EncodeRunStarted(const RunStarted& started);
RunStarted DecodeRunStarted(std::string_view line);

// The most a request line may hold: request values are form values, and one argument of a
// program holds at most 128 KiB anyway.
inline constexpr std::size_t kMaxRunRequestBytes = 1 << 20;

}  // namespace installer
