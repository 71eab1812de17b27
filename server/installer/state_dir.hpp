#pragma once

#include <string>

#include "platform/sys/fd.hpp"

namespace installer {

// The folder of the token, the stage and every other file the daemon writes: given (the
// -state-dir option), else the first folder of systemd's STATE_DIRECTORY (state_directory, may
// be null), else the executable's own folder as always. A folder chosen by either of the first
// two is made, mode 0700, when it is missing. Returns an absolute path; throws
// std::runtime_error naming the folder and the cause when it cannot be had.
std::string ChooseStateDir(const std::string& given, const char* state_directory,
                           const std::string& exec_dir);

// Holds dir for this process alone for as long as the descriptor stays open: a lock on the
// folder itself, so that taking it writes nothing, and close-on-exec, so that keepers and
// scripts never hold it. An empty descriptor when another process holds dir; throws
// std::runtime_error naming the folder and the cause when it cannot be locked at all.
platform::UniqueFd LockStateDir(const std::string& dir);

}  // namespace installer
