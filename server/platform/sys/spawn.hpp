#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/sys/fd.hpp"

namespace platform {

// Raises this process's soft descriptor limit to its hard one, while the children it starts
// keep getting the soft limit it had before (programs may size tables by it or break on
// descriptors above 1023). Call it before any thread starts processes.
void RaiseDescriptorLimit();

// The descriptor limit children get, within the hard limit in force now: an operator may have
// lowered it since, and a child asking for more than it could not start at all. nullopt before
// RaiseDescriptorLimit: children then keep the server's own.
std::optional<rlimit> CurrentChildLimit();

// A failure while preparing the child: the system call and its errno.
struct SetupError {
    const char* call;
    int err;
};

// What the child needs between clone and exec, prepared by the parent, and the errno of the
// step that failed, written back by the child.
struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    int null_fd;
    int out_fd;
    const rlimit* nofile;
    bool new_session;
    int err;
    bool new_group = false;
    // A signal the child gets when the starting thread ends, and the process that started it.
    int parent_death_signal = 0;
    pid_t parent = 0;
};

// Starts path like posix_spawn would, and also gives the child the descriptor limit the server
// was started with, which posix_spawn cannot. Returns the pid; when a step of the child's failed,
// setup.err holds its errno and the child, which then ended, is reaped already. Throws
// SetupError when no child could be made at all.
pid_t SpawnChild(ChildSetup& setup);

// The program a name stands for, searched through PATH as execvp would; nullopt when absent.
std::optional<std::string> LookPath(const std::string& name);

// A pipe end that landed on 0, 1 or 2 (the server closed one of them) would be the target of
// its own dup2 in the child, which keeps close-on-exec set; move it out of the way. Throws
// SetupError.
UniqueFd AboveStdio(UniqueFd fd);

}  // namespace platform
