#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/process.hpp"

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

// How a followed run ended: its status, or nullopt with the reason it cannot be known.
struct Followed {
    std::optional<platform::ExitStatus> status;
    std::string lostReason;
};

// Follows a kept run's output file as its keeper writes it, giving each new piece to onOutput and
// calling onGrown after each batch, until the keeper has recorded the end. ownKeeper is the
// keeper's pid where this process started it, and is reaped here; a keeper found at start-up
// (0) is watched through the lock it holds on the output.
Followed FollowKeptRun(const std::string& outputPath, const std::string& exitPath, pid_t ownKeeper,
                       const std::function<void(std::string_view)>& onOutput,
                       const std::function<void()>& onGrown);

}  // namespace common
