#include "platform/sys/spawn.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
#include <optional>
#include <string>
#include <string_view>

namespace platform {
namespace {

// The descriptor limit children get: the one the server was started with.
std::optional<rlimit> childDescriptorLimit;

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
    if (setup->parent_death_signal != 0) {
        if (fail(::syscall(SYS_prctl, PR_SET_PDEATHSIG, setup->parent_death_signal, 0, 0, 0))) {
            ::syscall(SYS_exit, 127);
        }
        // The parent that died before the request was made sends nothing: go as it would have.
        if (::syscall(SYS_getppid) != setup->parent) ::syscall(SYS_exit, 127);
    }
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

std::optional<rlimit> CurrentChildLimit() {
    if (!childDescriptorLimit) return std::nullopt;
    rlimit now{};
    if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return childDescriptorLimit;
    return rlimit{std::min(childDescriptorLimit->rlim_cur, now.rlim_max), now.rlim_max};
}

pid_t SpawnChild(ChildSetup& setup) {
    const ChildStack stack;
    pid_t pid = -1;
    {
        const AllSignalsBlocked blocked;
        // CLONE_VFORK: returns once the child has exec'd or given up, as posix_spawn does.
        pid = cloneFunction()(childMain, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    }
    if (pid < 0) throw SetupError{"clone", errno};
    if (setup.err != 0) {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
    return pid;
}

std::optional<std::string> LookPath(const std::string& name) {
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

UniqueFd AboveStdio(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throw SetupError{"fcntl", errno};
    return UniqueFd(moved);
}

}  // namespace platform
