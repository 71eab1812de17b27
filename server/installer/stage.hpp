#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/result.hpp"

namespace installer {

// Fixed during initialisation; read-only afterwards.
extern std::string stagePath;

inline constexpr std::string_view StageNoInit = "StageNoInit";
inline constexpr std::string_view StageInstall = "StageInstall";
inline constexpr std::string_view StageStart = "StageStart";

// Sets the stage to the word given, or reads it; fails with a FileFailure when the stage file
// cannot be used.
platform::Result<std::string> InitStage(std::optional<std::string_view> stage = std::nullopt);

// Whether /firstinstaller serves at this stage (an unknown word closes it as well).
bool FirstInstallOpen(std::string_view stage);

// Whether /firstinstaller would serve a request now: the stage read as InitStage reads it, but
// without a log line, for callers that ask often; false when the stage file cannot be used.
bool FirstInstallOpenNow();

// Whether the first installation is complete: the stage file holds the final stage. Reads
// without a log line and without making the file; fails when it cannot be read.
platform::Result<bool> FirstInstallCompleted();

// Fails when the stage file exists (through any links) but could not be read or set: start-up
// checks it as it checks the token, rather than fail every first-installation request.
platform::Result<void> CheckStage();

}  // namespace installer
