#include "platform/sys/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/sys/fd.hpp"
#include "platform/sys/sys_error.hpp"

extern char** environ;

namespace platform {
namespace {

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// A failure while preparing the child: the system call and its errno.
struct SetupError {
    const char* call;
    int err;
};

// A pipe end that landed on 0, 1 or 2 (the server closed one of them) would be the target of
// its own dup2 in the child, which keeps close-on-exec set; move it out of the way.
UniqueFd aboveStdio(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throw SetupError{"fcntl", errno};
    return UniqueFd(moved);
}

// The descriptor limit children get: the one the server was started with.
std::optional<rlimit> childDescriptorLimit;

// That limit, within the hard limit in force now: an operator may have lowered it since, and a
// child asking for more than it could not start at all.
std::optional<rlimit> currentChildLimit() {
    if (!childDescriptorLimit) return std::nullopt;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return childDescriptorLimit;
    return rlimit{std::min(childDescriptorLimit->rlim_cur, now.rlim_max), now.rlim_max};
}

// The program a name stands for, searched through PATH as execvp would; nullopt when absent.
std::optional<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = std::getenv("PATH");
    const std::string_view path = env ? env : "/bin:/usr/bin";
    for (std::size_t start = 0; start <= path.size();) {
        auto end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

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
};

// The kernel's own sigaction layout, so the child calls no library code that might take a lock
// or be a sanitizer's interceptor.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

constexpr int kKernelSignals = 64;

// Runs in the child, on its own stack and in the parent's memory until exec (the parent is
// suspended meanwhile): raw system calls only, nothing that allocates or locks.
__attribute__((no_sanitize("address", "undefined", "thread"))) int childMain(void* arg) {
    auto* setup = static_cast<ChildSetup*>(arg);
    const KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= kKernelSignals; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
        }
    }
    const auto fail = [setup](long rc) {
        if (rc >= 0) return false;
        setup->err = errno;
        return true;
    };
    if (setup->nofile && fail(::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, setup->nofile, nullptr)))
        ::syscall(SYS_exit, 127);
    if (setup->new_session && fail(::syscall(SYS_setsid))) ::syscall(SYS_exit, 127);
    if (setup->new_group && fail(::syscall(SYS_setpgid, 0, 0))) ::syscall(SYS_exit, 127);
    if (fail(::syscall(SYS_dup2, setup->null_fd, STDIN_FILENO)) ||
        fail(::syscall(SYS_dup2, setup->out_fd, STDOUT_FILENO)) ||
        fail(::syscall(SYS_dup2, setup->out_fd, STDERR_FILENO))) {
        ::syscall(SYS_exit, 127);
    }
    // Close-on-exec covers our own descriptors; this also covers any a library opened
    // without it.
    ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
    const std::uint64_t none = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, setup->path, setup->argv, setup->envp);
    setup->err = errno;
    ::syscall(SYS_exit, 127);
    return 127;
}

// Blocks every signal of the calling thread, the C library's internal ones included, so that
// no handler runs in the child while it shares the parent's memory.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        const std::uint64_t all = ~std::uint64_t{0};
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved_, sizeof all);
    }
    ~AllSignalsBlocked() {
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_, nullptr, sizeof saved_);
    }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    std::uint64_t saved_ = 0;
};

constexpr std::size_t kChildStackBytes = std::size_t{64} * 1024;

// A stack for the child, which runs until it has exec'd while the parent waits.
class ChildStack {
  public:
    ChildStack()
        : base_(::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
        if (base_ == MAP_FAILED) throw SetupError{"mmap", errno};
    }
    ~ChildStack() { ::munmap(base_, kChildStackBytes); }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    void* top() const { return static_cast<char*>(base_) + kChildStackBytes; }

  private:
    void* base_;
};

using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);

// ThreadSanitizer takes clone for a fork and then refuses to start threads; the child here runs
// only raw system calls until exec, which it need not see, so it calls the C library's own.
CloneFn cloneFunction() {
#if defined(__SANITIZE_THREAD__)
    // The runtime is loaded ahead of the C library, so look in the C library itself.
    static const auto real = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        void* fn = libc ? ::dlsym(libc, "clone") : nullptr;
        return fn ? reinterpret_cast<CloneFn>(fn) : &::clone;
    }();
    return real;
#else
    return &::clone;
#endif
}

// Starts path like posix_spawn would, and also gives the child the descriptor limit the server
// was started with, which posix_spawn cannot. Returns the pid, or the errno of the failed step.
pid_t spawnChild(ChildSetup& setup) {
    const ChildStack stack;
    pid_t pid = -1;
    {
        const AllSignalsBlocked blocked;
        // CLONE_VFORK: returns once the child has exec'd or given up, as posix_spawn does.
        pid = cloneFunction()(childMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    }
    if (pid < 0) throw SetupError{"clone", errno};
    return pid;
}

// A started child and the read end of its output pipe. Whatever way the run is left, the pipe
// is closed first (so a child blocked writing to it is not waited for forever) and the child is
// reaped, so it never stays a zombie.
class Child {
  public:
    Child(pid_t pid, UniqueFd output, ProcessGroup* group)
        : pid_(pid), output_(std::move(output)), group_(group) {}
    ~Child() {
        output_.reset();
        if (pid_ > 0) reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void ReadAll(const std::function<void(std::string_view)>& on_output) {
        const auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
        for (;;) {
            const ssize_t n = ::read(output_.get(), chunk.get(), kReadChunk);
            if (n > 0) {
                on_output(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        output_.reset();
    }

    ExitStatus Wait() {
        const std::optional<int> wstatus = reap();
        if (!wstatus) {
            const int err = errno;
            return StartFailed("wait: " + ErrnoText(err), ErrnoText(err));
        }
        return FromWaitStatus(*wstatus);
    }

  private:
    // The wait status, or nullopt with errno set if the child could not be waited for.
    std::optional<int> reap() {
        const pid_t pid = std::exchange(pid_, -1);
        int wstatus = 0;
        if (group_) {
            // Unreaped, the child keeps its group id from being given again: the group is
            // told before the reaping, not after.
            siginfo_t info{};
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

void RaiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    childDescriptorLimit = lim;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool ProcessGroup::Signal(int sig) {
    const std::lock_guard lock(mu_);
    if (ended_) return false;
    if (id_ <= 0) {
        pending_ = sig;
        return true;
    }
    return ::kill(-id_, sig) == 0;
}

void ProcessGroup::Started(pid_t id) {
    const std::lock_guard lock(mu_);
    id_ = id;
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
        read_end = aboveStdio(UniqueFd(fds[0]));
        write_end = aboveStdio(UniqueFd(fds[1]));

        const std::optional<std::string> path = lookPath(argv[0]);
        if (!path) return SpawnFailed(argv[0], ENOENT);
        UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!null_fd) {
            const int err = errno;
            return StartFailed("open /dev/null: " + ErrnoText(err), ErrnoText(err));
        }
        null_fd = aboveStdio(std::move(null_fd));

        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);

        const std::optional<rlimit> nofile = currentChildLimit();
        ChildSetup setup{path->c_str(),   args.data(),
                         environ,         null_fd.get(),
                         write_end.get(), nofile ? &*nofile : nullptr,
                         false,           0};
        setup.new_group = group != nullptr;
        pid = spawnChild(setup);
        if (setup.err != 0) {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            return SpawnFailed(*path, setup.err);
        }
    } catch (const SetupError& e) {
        return StartFailed(std::string(e.call) + ": " + ErrnoText(e.err), ErrnoText(e.err));
    }
    write_end.reset();

    if (group) group->Started(pid);
    Child child(pid, std::move(read_end), group);
    child.ReadAll(on_output);
    return child.Wait();
}

Result<pid_t> SpawnDetached(const std::vector<std::string>& argv, int output) {
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) return SystemFail(EINVAL);
    }
    try {
        UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_fd) throw SetupError{"open", errno};
        null_fd = aboveStdio(std::move(null_fd));
        // A copy above 0-2, so that the child's dup2 always gives it a descriptor without
        // close-on-exec.
        UniqueFd out_fd;
        if (output >= 0) {
            out_fd.reset(::fcntl(output, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
            if (!out_fd) throw SetupError{"fcntl", errno};
        }
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const std::optional<rlimit> nofile = currentChildLimit();
        ChildSetup setup{argv.at(0).c_str(),
                         args.data(),
                         environ,
                         null_fd.get(),
                         out_fd ? out_fd.get() : null_fd.get(),
                         nofile ? &*nofile : nullptr,
                         true,
                         0};
        const pid_t pid = spawnChild(setup);
        if (setup.err != 0) {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            return SystemFail(setup.err);
        }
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
