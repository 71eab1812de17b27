/*
 * Turns a signal into an ordinary function call: BlockSignal keeps it pending and a detached
 * thread takes it with sigwait, so on_signal runs outside any signal handler.
 */
#include "platform/sys/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>
#include <utility>

namespace platform {

void BlockSignal(int sig) {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, sig);
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        throw std::system_error(err, std::generic_category(), "pthread_sigmask");
    }
}

void CallOnSignal(int sig, std::function<void()> on_signal) {
    std::thread([sig, on_signal = std::move(on_signal)] {
        sigset_t set;
        ::sigemptyset(&set);
        ::sigaddset(&set, sig);
        // Never left, so what on_signal refers to must stay valid until the process exits.
        for (;;) {
            int got = 0;
            if (::sigwait(&set, &got) == 0 && got == sig) on_signal();
        }
    }).detach();
}

}  // namespace platform
