#pragma once

#include <chrono>

namespace platform {

// What a pool of threads is told by one of its threads that is about to wait for something other
// than its work (a child process, room for a body), so that another thread may take up the work
// meanwhile: the threads doing the work then stay near the number of cores, and waits never
// starve it.
class BlockingHooks {
  public:
    virtual ~BlockingHooks() = default;
    virtual void Enter() = 0;
    virtual void Leave() = 0;
};

// Makes hooks the calling thread's pool, for the rest of its life (null: none).
void SetBlockingHooks(BlockingHooks* hooks);

// Marks a wait of the calling thread, for as long as it lives, to the thread's pool. On a thread
// of no pool it does nothing.
class BlockingScope {
  public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

  private:
    BlockingHooks* hooks_;
};

// How long the calling thread has spent in blocking scopes so far, nested ones counted once, for
// telling of work that waits without saying so.
std::chrono::steady_clock::duration BlockedTime();

}  // namespace platform
