/*
 * Moves whole streams of bytes through a descriptor, repeating calls that a signal interrupted or
 * that moved only part.
 */
#include "platform/sys/fd.hpp"

#include <cerrno>

namespace platform {

Result<void> WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemFail(errno);
        // Nothing written would leave data unchanged and the loop endless, so it counts as an
        // error.
        if (n == 0) return SystemFail(EIO);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> ReadAll(int fd, std::string& out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemFail(errno);
        if (n == 0) return {};
        // Bytes appended before a later failure stay in out.
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace platform
