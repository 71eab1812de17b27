/*
 * Tracks per thread whether it is waiting and for how long. A scope takes the hooks out while it
 * lives and its destructor puts them back, so scopes nested inside it find none and the pool hears
 * one Enter and one Leave.
 */
#include "platform/sys/blocking.hpp"

namespace platform {

namespace {

thread_local BlockingHooks* threadHooks = nullptr;

struct Blocked {
    int depth = 0;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration before{};
};
thread_local Blocked threadBlocked;

}  // namespace

void SetBlockingHooks(BlockingHooks* hooks) {
    threadHooks = hooks;
}

BlockingScope::BlockingScope() : hooks_(threadHooks) {
    if (threadBlocked.depth++ == 0) threadBlocked.since = std::chrono::steady_clock::now();
    // Nested waits are one wait.
    threadHooks = nullptr;
    if (hooks_) hooks_->Enter();
}

BlockingScope::~BlockingScope() {
    if (hooks_) hooks_->Leave();
    threadHooks = hooks_;
    if (--threadBlocked.depth == 0) {
        threadBlocked.before += std::chrono::steady_clock::now() - threadBlocked.since;
    }
}

std::chrono::steady_clock::duration BlockedTime() {
    // An open wait counts up to now: 2 s before plus 1 s so far gives 3 s.
    const Blocked& b = threadBlocked;
    return b.before + (b.depth > 0 ? std::chrono::steady_clock::now() - b.since
                                   : std::chrono::steady_clock::duration{});
}

}  // namespace platform
