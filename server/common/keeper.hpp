#pragma once

#include <optional>
#include <string>

#include "platform/process.hpp"

namespace common {

// The first argument that makes the executable a run keeper instead of the daemon.
inline constexpr const char* kKeeperFlag = "-keep-run";

// The keeper of one background run: the parent of `bash -c cmd`, in a session of its own, so
// that the run outlives a restart of the daemon. It appends the run's output to outputPath,
// holding a lock on it while it lives, and writes how the run ended to exitPath once every
// holder of the output has closed it. Returns the keeper's own exit status.
int KeepRun(const std::string& outputPath, const std::string& exitPath, const std::string& cmd);

// How a keeper recorded the run's end; nullopt while the file is missing or unreadable.
std::optional<platform::ExitStatus> ReadKeptExit(const std::string& exitPath);

// Whether a keeper still holds the run's output file.
bool KeeperHolds(const std::string& outputPath);

}  // namespace common
