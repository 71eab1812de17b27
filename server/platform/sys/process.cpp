/*
 * Runs child processes and turns the way they end into an ExitStatus. RunProcess checks the
 * arguments, makes a pipe, fills a ChildSetup for SpawnChild, then hands the pid and the read end
 * to a Child, which reads the output to its end and reaps. A ProcessGroup shares the group id and
 * the pipe's inode, under its mutex, between that thread and others that signal: Started has to
 * follow the spawn, and Ending has to precede the reaping. SpawnDetached does the starting half
 * alone and leaves the reaping to WaitExit.
 */
#include "platform/sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sys/fd.hpp"
#include "platform/sys/holders.hpp"
#include "platform/sys/spawn.hpp"
#include "platform/sys/sys_error.hpp"

extern char** environ;

namespace platform {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// A started child and the read end of its output pipe. Whatever way the run is left, the pipe
// is closed first (so a child blocked writing to it is not waited for forever) and the child is
// reaped, so it never stays a zombie.
class Child {
  public:
    Child(pid_t pid, UniqueFd output, ProcessGroup* group)
        : pid_(pid), output_(std::move(output)), group_(group) {}
    ~Child() {
        output_.reset();
        // Still positive only when Wait has not run, as when on_output throws out of ReadAll.
        if (pid_ > 0) reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void ReadAll(const std::function<void(std::string_view)>& on_output) {
        const auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
        for (;;) {
            const ssize_t n = ::read(output_.get(), chunk.get(), kReadChunk);
            if (n > 0) {
                // The view is good only during this call: the next read overwrites the same
                // buffer.
                on_output(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        // After a read error the child may still be writing: closed now, the pipe cannot block it
        // while Wait waits.
        output_.reset();
    }

    ExitStatus Wait() {
        const std::optional<int> wstatus = reap();
        if (!wstatus) {
            // Kept at once, since building the texts below may change errno.
            const int err = errno;
            return StartFailed("wait: " + ErrnoText(err), ErrnoText(err));
        }
        return FromWaitStatus(*wstatus);
    }

  private:
    // The wait status, or nullopt with errno set if the child could not be waited for.
    std::optional<int> reap() {
        // Cleared before the wait, so that the destructor does not wait again for a pid already
        // reaped.
        const pid_t pid = std::exchange(pid_, -1);
        int wstatus = 0;
        if (group_) {
            // Unreaped, the child keeps its group id from being given again: the group is
            // told before the reaping, not after.
            siginfo_t info{};
            // WNOWAIT leaves the ended child a zombie for the waitpid below. An error other than
            // EINTR falls through, and waitpid decides the result.
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
                   errno == EINTR) {
            }
            group_->Ending();
        }
        for (;;) {
            if (::waitpid(pid, &wstatus, 0) == pid) return wstatus;
            if (errno != EINTR) return std::nullopt;
        }
    }

    pid_t pid_;
    UniqueFd output_;
    ProcessGroup* group_;
};

}  // namespace

bool ProcessGroup::Signal(int sig) {
    // Held across the kill, so that Ending, and with it the reaping, cannot come between the check
    // and the signal.
    const std::lock_guard lock(mu_);
    if (ended_) return false;
    if (id_ <= 0) {
        // One signal is kept: SIGTERM and then SIGKILL before the start leave SIGKILL alone to be
        // sent.
        pending_ = sig;
        return true;
    }
    return ::kill(-id_, sig) == 0;
}

int ProcessGroup::SignalOutputHolders(int sig) {
    ino_t pipe = 0;
    {
        // Only the copy is made under the lock, so Signal and Ending do not wait for the scan.
        const std::lock_guard lock(mu_);
        if (ended_ || id_ <= 0) return 0;
        pipe = pipe_;
    }
    // Once the child is reaped nobody holds the pipe: a late scan finds nothing to signal.
    return SignalPipeHolders(pipe, sig);
}

void ProcessGroup::Started(pid_t id, ino_t pipe) {
    const std::lock_guard lock(mu_);
    id_ = id;
    pipe_ = pipe;
    // SpawnChild returns after the child's setpgid, so the group exists by now.
    if (pending_ != 0) ::kill(-id_, pending_);
}

void ProcessGroup::Ending() {
    const std::lock_guard lock(mu_);
    ended_ = true;
}

ExitStatus RunProcess(const std::vector<std::string>& argv,
                      const std::function<void(std::string_view)>& on_output, ProcessGroup* group) {
    if (argv.empty()) return StartFailed("exec: no command", "no command");
    // execve would end every argument at its first NUL: run nothing rather than something else.
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) {
            return StartFailed(ErrnoText(EINVAL), "an argument holds a NUL byte");
        }
    }

    UniqueFd read_end;
    UniqueFd write_end;
    pid_t pid = -1;
    try {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            const int err = errno;
            return StartFailed("pipe2: " + ErrnoText(err), ErrnoText(err));
        }
        read_end = AboveStdio(UniqueFd(fds[0]));
        write_end = AboveStdio(UniqueFd(fds[1]));

        const std::optional<std::string> path = LookPath(argv[0]);
        if (!path) return SpawnFailed(argv[0], ENOENT);
        UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_fd) {
            const int err = errno;
            return StartFailed("open /dev/null: " + ErrnoText(err), ErrnoText(err));
        }
        null_fd = AboveStdio(std::move(null_fd));

        // These point into argv's strings, which outlive their use: SpawnChild returns once the
        // child has exec'd or given up. The same holds for nofile below.
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);

        const std::optional<rlimit> nofile = CurrentChildLimit();
        ChildSetup setup{path->c_str(),   args.data(),
                         environ,         null_fd.get(),
                         write_end.get(), nofile ? &*nofile : nullptr,
                         false,           0};
        setup.new_group = group != nullptr;
        if (group && group->ParentDeathSignal() != 0) {
            setup.parent_death_signal = group->ParentDeathSignal();
            setup.parent = ::getpid();
        }
        pid = SpawnChild(setup);
        // SpawnChild has reaped the failed child, so the group is never told of its pid.
        if (setup.err != 0) return SpawnFailed(*path, setup.err);
    } catch (const SetupError& e) {
        return StartFailed(std::string(e.call) + ": " + ErrnoText(e.err), ErrnoText(e.err));
    }
    // While this process holds a write end, read never returns 0 and ReadAll would not finish.
    write_end.reset();

    if (group) {
        struct stat st {};
        group->Started(pid, ::fstat(read_end.get(), &st) == 0 ? st.st_ino : 0);
    }
    Child child(pid, std::move(read_end), group);
    // Read before waiting: a child that fills the pipe stops until someone reads it.
    child.ReadAll(on_output);
    return child.Wait();
}

Result<pid_t> SpawnDetached(const std::vector<std::string>& argv, int output) {
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) return SystemFail(EINVAL);
    }
    try {
        // Opened for writing too, since it also serves as the output when none is given.
        UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) throw SetupError{"open", errno};
        null_fd = AboveStdio(std::move(null_fd));
        // A copy above 0-2, so that the child's dup2 always gives it a descriptor without
        // close-on-exec.
        UniqueFd out_fd;
        // The caller's own descriptor stays open; only this copy closes on return.
        if (output >= 0) {
            out_fd.reset(::fcntl(output, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
            if (!out_fd) throw SetupError{"fcntl", errno};
        }
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const std::optional<rlimit> nofile = CurrentChildLimit();
        // argv must not be empty: at(0) throws std::out_of_range, which the catch below lets pass.
        ChildSetup setup{argv.at(0).c_str(),
                         args.data(),
                         environ,
                         null_fd.get(),
                         out_fd ? out_fd.get() : null_fd.get(),
                         nofile ? &*nofile : nullptr,
                         true,
                         0};
        const pid_t pid = SpawnChild(setup);
        if (setup.err != 0) return SystemFail(setup.err);
        return pid;
    } catch (const SetupError& e) {
        return SystemFail(e.err);
    }
}

ExitStatus WaitExit(pid_t pid) {
    int wstatus = 0;
    for (;;) {
        if (::waitpid(pid, &wstatus, 0) == pid) return FromWaitStatus(wstatus);
        if (errno != EINTR) {
            const int err = errno;
            return StartFailed("wait: " + ErrnoText(err), ErrnoText(err));
        }
    }
}

}  // namespace platform
