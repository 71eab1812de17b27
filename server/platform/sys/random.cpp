/*
 * Fills a buffer through getrandom, moving on by what each call returned until size bytes are
 * there; a size of 0 succeeds without a call.
 */
#include "platform/sys/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace platform {

Result<void> FillRandom(void* out, std::size_t size, bool nonblocking) {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(p + got, size - got, nonblocking ? GRND_NONBLOCK : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SystemFail(errno);
        got += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace platform
