#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/exit_status.hpp"
#include "platform/sys/result.hpp"

namespace platform {

// Starts argv[0] (a path) in a session of its own with standard input on /dev/null and standard
// output and error on output (a pipe to hear from the child), or on /dev/null when it is -1, as
// RunProcess starts children otherwise, and returns its pid without waiting, or why it could not
// start. The caller reaps it with WaitExit.
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv, int output = -1);

// Waits for a child to end and tells how it ended.
ExitStatus WaitExit(pid_t pid);

// The process group of a child that RunProcess starts in a group of its own: the child and what
// it starts in the background. Another thread may signal it while the child runs; once the child
// is reaped its group id may be given again, so nothing is sent any more.
class ProcessGroup {
  public:
    // With parentDeathSignal, the child gets that signal when the thread that started it ends
    // (for a process that runs it from its main thread: when the process ends, killed or not).
    explicit ProcessGroup(int parentDeathSignal = 0) : parentDeathSignal_(parentDeathSignal) {}

    // Sends sig to the whole group; false when the child has been reaped. Asked before the child
    // has started, the signal goes as soon as it has.
    bool Signal(int sig);
    // Sends sig to every other process that holds the child's output, inside the group or not
    // (one that moved to a session of its own); how many were signalled.
    int SignalOutputHolders(int sig);

    // RunProcess's own: the child started as leader of group id with its output on the pipe
    // whose inode is pipe, and the child is about to be reaped.
    void Started(pid_t id, ino_t pipe);
    void Ending();
    int ParentDeathSignal() const { return parentDeathSignal_; }

  private:
    const int parentDeathSignal_;
    std::mutex mu_;
    pid_t id_ = 0;
    ino_t pipe_ = 0;
    bool ended_ = false;
    int pending_ = 0;
};

// Runs argv[0], found through PATH, with the server's environment and working directory,
// standard input from /dev/null and standard output and error into one pipe whose data goes
// to on_output as it arrives. The child starts with default signal dispositions, an empty
// signal mask, no descriptor but 0, 1 and 2, and the descriptor limit the process was started
// with. An argument holding a NUL cannot be passed: nothing starts ("invalid argument"). Returns
// once the process has ended and every holder of the pipe has closed it. If on_output throws, the
// pipe is closed, the child is reaped and the exception propagates. With group, the child leads
// a process group of its own, which group signals.
ExitStatus RunProcess(const std::vector<std::string>& argv,
                      const std::function<void(std::string_view)>& on_output,
                      ProcessGroup* group = nullptr);

}  // namespace platform
