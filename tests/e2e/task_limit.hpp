#pragma once

#include <sys/types.h>

#include <filesystem>

namespace e2e {

// A pids control group that holds a process at the number of tasks it has now, so that it can
// start no thread and no process (root is not held by RLIMIT_NPROC; a control group holds it).
// The process goes back to the root group and the group is removed at the end.
class TaskLimit {
  public:
    explicit TaskLimit(pid_t pid);
    ~TaskLimit();
    TaskLimit(const TaskLimit&) = delete;
    TaskLimit& operator=(const TaskLimit&) = delete;

    // Whether the limit holds; false where no pids control group can be made here.
    bool Holds() const { return !group_.empty(); }

  private:
    std::filesystem::path root_;
    std::filesystem::path group_;
    pid_t pid_;
};

}  // namespace e2e
