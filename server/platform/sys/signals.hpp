#pragma once

#include <functional>

namespace platform {

// Blocks sig in the calling thread and so in every thread it starts afterwards: call it before
// any thread starts. Children that RunProcess starts get an empty mask all the same.
void BlockSignal(int sig);

// Calls on_signal on a thread of its own each time sig arrives. sig must be blocked in every
// thread (BlockSignal), so that it is taken by this thread alone and never ends the process.
void CallOnSignal(int sig, std::function<void()> on_signal);

}  // namespace platform
