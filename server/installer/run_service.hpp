#pragma once

#include <sys/types.h>

#include <string>

#include "platform/sys/result.hpp"

namespace installer {

// The first option that makes the executable the root runner instead of the daemon.
inline constexpr const char* kRunnerListenFlag = "runner-listen";

// What the root runner is told by its own options, never by its peer.
struct RunServiceOptions {
    std::string socketPath;
    uid_t daemonUid = 0;  // the one user besides root whose requests are taken
    gid_t daemonGid = 0;
    std::string daemonUser;
    std::string stateDir;  // the daemon's state folder
    std::string exitDir;   // where keepers record runs' ends; root's alone to write
};

// Where kept runs' exit files go when a root runner keeps them: a folder that only root writes,
// so that the daemon can read how each run ended but never write it.
std::string RunExitDir(const std::string& stateDir);

// Makes the exits folder root's, readable by the daemon's group, through descriptors opened
// without following a link. Serving another user than root, it refuses a folder inside one that
// such a user could change (its own state folder, say), where that user could forge runs' ends
// or swap the folder for a link; says why, and which option to set.
platform::Result<void> PrepareExitDir(const RunServiceOptions& options);

// The root runner: listens on a Unix socket that only the daemon's user (and root) may use,
// checked by the peer's credentials, and starts the keeper of each run the daemon asks for, in
// the working directory, with the words of the request and nothing else of it. Returns only
// when it cannot go on, with why.
platform::Failure ServeRunRequests(const RunServiceOptions& options);

// The daemon's side: asks the runner at socketPath to start a run; the keeper's pid, or why
// there is none.
platform::Result<pid_t> AskRunner(const std::string& socketPath, const std::string& requestLine);

// Whether the runner at socketPath answers, or why it does not.
platform::Result<void> PingRunner(const std::string& socketPath);

// Asks the runner to have the keeper it started for run id cancel it: true once asked, false
// when that keeper has ended, or why it could not be asked.
platform::Result<bool> AskRunnerToCancel(const std::string& socketPath, const std::string& id);

}  // namespace installer
