#pragma once

#include <sys/types.h>

namespace platform {

// Sends sig to every process but this one that holds a descriptor of the pipe whose inode is
// pipe, as far as this process may see them; how many were signalled. Each is held by a pidfd
// while it is checked and signalled, so a pid given again meanwhile is never signalled.
int SignalPipeHolders(ino_t pipe, int sig);

}  // namespace platform
