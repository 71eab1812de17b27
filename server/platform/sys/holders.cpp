#include "platform/sys/holders.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/sys/fd.hpp"

namespace platform {
namespace {

// Whether process pid has a descriptor whose link reads want.
bool holds(const std::string& pid, const std::string& want) {
    DIR* dir = ::opendir(("/proc/" + pid + "/fd").c_str());
    if (!dir) return false;
    bool found = false;
    char link[64];
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof link);
        if (n == static_cast<ssize_t>(want.size()) && want.compare(0, want.size(), link, n) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

int SignalPipeHolders(ino_t pipe, int sig) {
    if (pipe == 0) return 0;
    const std::string want = "pipe:[" + std::to_string(pipe) + "]";
    const std::string self = std::to_string(::getpid());
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    int signalled = 0;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            name == self || !holds(name, want)) {
            continue;
        }
        // Through the system calls: glibc 2.36 declares its wrappers without C linkage.
        const UniqueFd process(
            static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(name.c_str()), 0)));
        // Checked again once held: still the process that holds the pipe.
        if (process && holds(name, want) &&
            ::syscall(SYS_pidfd_send_signal, process.get(), sig, nullptr, 0) == 0) {
            ++signalled;
        }
    }
    ::closedir(proc);
    return signalled;
}

}  // namespace platform
