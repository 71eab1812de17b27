/*
 * Talks to systemd through its sd-daemon library: takes over the sockets passed at start, sends
 * state lines and reads the watchdog interval.
 */
#include "platform/sys/service_manager.hpp"

#include <fcntl.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string_view>

namespace platform {

std::vector<ManagedSocket> TakeManagedSockets() {
    char** names = nullptr;
    // Unsets LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, whatever it finds.
    const int count = ::sd_listen_fds_with_names(1, &names);
    std::vector<ManagedSocket> sockets;
    // A negative count, which reports an error, runs no loop and gives an empty list.
    for (int i = 0; i < count; ++i) {
        const int fd = SD_LISTEN_FDS_START + i;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        sockets.push_back({UniqueFd(fd), names && names[i] ? names[i] : "unknown"});
    }
    if (names) {
        // The library allocates the array and each name; both are the caller's to free.
        for (int i = 0; i < count; ++i) std::free(names[i]);
        std::free(names);
    }
    return sockets;
}

void NotifyManager(const std::string& state) {
    ::sd_notify(0, state.c_str());
}

std::optional<std::chrono::milliseconds> WatchdogPeriod() {
    std::uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    // An interval of 30 s arrives as 30000000 and gives 15000 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::microseconds(usec / 2));
}

}  // namespace platform
