#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/fd.hpp"

extern char** environ;

namespace platform {
namespace {

// The names Go's runtime gives signals, so that error texts read the same.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// errno texts start lower-case in error messages ("permission denied").
std::string errnoText(int err) {
    std::string text = std::generic_category().message(err);
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

ExitStatus startFailed(std::string cause) {
    ExitStatus status;
    status.kind = ExitStatus::Kind::StartFailed;
    status.error = std::move(cause);
    return status;
}

// Where the program was not found through PATH, say so as a lookup failure, not an exec one.
ExitStatus spawnFailed(const std::string& name, int err) {
    const bool searched = name.find('/') == std::string::npos;
    if (searched && (err == ENOENT || err == EACCES || err == ENOTDIR)) {
        return startFailed("exec: " + quoted(name) + ": executable file not found in $PATH");
    }
    return startFailed("fork/exec " + name + ": " + errnoText(err));
}

// A failure while preparing the child: the system call and its errno.
struct SetupError {
    const char* call;
    int err;
};

void check(int rc, const char* call) {
    if (rc != 0) throw SetupError{call, rc};
}

// A pipe end that landed on 0, 1 or 2 (the server closed one of them) would be the target of
// its own dup2 in the child, which keeps close-on-exec set; move it out of the way.
UniqueFd aboveStdio(UniqueFd fd) {
    if (fd.get() > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) throw SetupError{"fcntl", errno};
    return UniqueFd(moved);
}

class FileActions {
  public:
    FileActions() { check(posix_spawn_file_actions_init(&actions_), "posix_spawn"); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttr {
  public:
    SpawnAttr() { check(posix_spawnattr_init(&attr_), "posix_spawn"); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
};

// A started child and the read end of its output pipe. Whatever way the run is left, the pipe
// is closed first (so a child blocked writing to it is not waited for forever) and the child is
// reaped, so it never stays a zombie.
class Child {
  public:
    Child(pid_t pid, UniqueFd output) : pid_(pid), output_(std::move(output)) {}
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
            return startFailed("wait: " + errnoText(err));
        }
        ExitStatus status;
        if (WIFEXITED(*wstatus)) {
            status.kind = ExitStatus::Kind::Exited;
            status.code = WEXITSTATUS(*wstatus);
        } else {
            status.kind = ExitStatus::Kind::Signaled;
            status.signal = WTERMSIG(*wstatus);
            status.core_dumped = WCOREDUMP(*wstatus);
        }
        return status;
    }

  private:
    // The wait status, or nullopt with errno set if the child could not be waited for.
    std::optional<int> reap() {
        const pid_t pid = std::exchange(pid_, -1);
        int wstatus = 0;
        for (;;) {
            if (::waitpid(pid, &wstatus, 0) == pid) return wstatus;
            if (errno != EINTR) return std::nullopt;
        }
    }

    pid_t pid_;
    UniqueFd output_;
};

}  // namespace

std::string SignalName(int sig) {
    if (sig > 0 && static_cast<std::size_t>(sig) < kSignalNames.size()) {
        return std::string(kSignalNames[static_cast<std::size_t>(sig)]);
    }
    return "signal " + std::to_string(sig);
}

std::string ExitStatus::ErrorText() const {
    switch (kind) {
        case Kind::Exited:
            return code == 0 ? std::string() : "exit status " + std::to_string(code);
        case Kind::Signaled:
            return "signal: " + SignalName(signal) + (core_dumped ? " (core dumped)" : "");
        case Kind::StartFailed:
            return error;
    }
    return error;
}

ExitStatus RunProcess(const std::vector<std::string>& argv,
                      const std::function<void(std::string_view)>& on_output) {
    if (argv.empty()) return startFailed("exec: no command");

    UniqueFd read_end;
    UniqueFd write_end;
    pid_t pid = -1;
    try {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return startFailed("pipe2: " + errnoText(errno));
        }
        read_end = aboveStdio(UniqueFd(fds[0]));
        write_end = aboveStdio(UniqueFd(fds[1]));

        FileActions actions;
        check(
            posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
            "posix_spawn");
        check(posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO),
              "posix_spawn");
        check(posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDERR_FILENO),
              "posix_spawn");
        // Close-on-exec covers our own descriptors; this also covers any a library opened
        // without it.
        check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
              "posix_spawn");

        // The server ignores SIGPIPE and threads may block signals; scripts must not inherit
        // either.
        SpawnAttr attr;
        // sigfillset leaves out the C library's two internal signals, which posix_spawn would
        // then set to ignored in the child; every bit set gives them their default too.
        sigset_t all;
        std::memset(&all, 0xff, sizeof all);
        sigset_t none;
        sigemptyset(&none);
        check(posix_spawnattr_setsigdefault(attr.get(), &all), "posix_spawn");
        check(posix_spawnattr_setsigmask(attr.get(), &none), "posix_spawn");
        check(posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
              "posix_spawn");

        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);

        const int err =
            posix_spawnp(&pid, argv[0].c_str(), actions.get(), attr.get(), args.data(), environ);
        if (err != 0) return spawnFailed(argv[0], err);
    } catch (const SetupError& e) {
        return startFailed(std::string(e.call) + ": " + errnoText(e.err));
    }
    write_end.reset();

    Child child(pid, std::move(read_end));
    child.ReadAll(on_output);
    return child.Wait();
}

}  // namespace platform
