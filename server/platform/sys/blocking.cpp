#include "platform/sys/blocking.hpp"

namespace platform {

namespace {

thread_local BlockingHooks* threadHooks = nullptr;

}  // namespace

void SetBlockingHooks(BlockingHooks* hooks) {
    threadHooks = hooks;
}

BlockingScope::BlockingScope() : hooks_(threadHooks) {
    // Nested waits are one wait.
    threadHooks = nullptr;
    if (hooks_) hooks_->Enter();
}

BlockingScope::~BlockingScope() {
    if (hooks_) hooks_->Leave();
    threadHooks = hooks_;
}

}  // namespace platform
