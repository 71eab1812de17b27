#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/fd.hpp"

namespace platform {

// A listening socket the service manager passed (socket activation), and the name its unit gave
// it (FileDescriptorName=, "unknown" by default).
struct ManagedSocket {
    UniqueFd fd;
    std::string name;
};

// The sockets passed to this very process (LISTEN_PID), made close-on-exec so that no child
// inherits them; the variables are removed, so that a child never takes them for its own. Empty
// when none were passed: the process binds its own.
std::vector<ManagedSocket> TakeManagedSockets();

// Tells the service manager a state ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1");
// nothing when no manager listens (NOTIFY_SOCKET unset).
void NotifyManager(const std::string& state);

// How often the manager expects WATCHDOG=1 (half its WatchdogSec=), or nullopt when it does not.
std::optional<std::chrono::milliseconds> WatchdogPeriod();

}  // namespace platform
