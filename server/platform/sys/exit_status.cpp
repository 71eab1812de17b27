/*
 * Turns a child's wait status or failed start into an ExitStatus, and that into error text.
 * FromWaitStatus fills the exit code or the signal fields, SpawnFailed words the cause by name and
 * errno and passes it to StartFailed, and ErrorText reads the fields that belong to the kind.
 */
#include "platform/sys/exit_status.hpp"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sys/sys_error.hpp"

namespace platform {
namespace {

// The names error texts give signals; their wording is part of the texts callers see.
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

// Escapes quotes and backslashes alone, so a"b gives "a\"b"; other bytes pass unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

ExitStatus StartFailed(std::string cause, std::string reason) {
    ExitStatus status;
    status.kind = ExitStatus::Kind::StartFailed;
    status.error = std::move(cause);
    status.reason = std::move(reason);
    return status;
}

ExitStatus StartFailed(const std::string& reason) {
    return StartFailed(reason, reason);
}

ExitStatus FromWaitStatus(int wstatus) {
    ExitStatus status;
    // Whatever is not an exit is taken as death by signal, so the status must not be that of a
    // stopped or continued child.
    if (WIFEXITED(wstatus)) {
        status.kind = ExitStatus::Kind::Exited;
        status.code = WEXITSTATUS(wstatus);
    } else {
        status.kind = ExitStatus::Kind::Signaled;
        status.signal = WTERMSIG(wstatus);
        status.core_dumped = WCOREDUMP(wstatus);
    }
    return status;
}

// Where the program was not found through PATH, say so as a lookup failure, not an exec one.
ExitStatus SpawnFailed(const std::string& name, int err) {
    // A name with a slash is not looked up in PATH: with ENOENT, "run" gives the lookup text,
    // while "./run" gives "fork/exec ./run: " and the errno text.
    const bool searched = name.find('/') == std::string::npos;
    if (searched && (err == ENOENT || err == EACCES || err == ENOTDIR)) {
        return StartFailed("exec: " + quoted(name) + ": executable file not found in $PATH",
                           "executable file not found in $PATH");
    }
    return StartFailed("fork/exec " + name + ": " + ErrnoText(err), ErrnoText(err));
}

std::string SignalName(int sig) {
    // Entry 0 is only a placeholder, so 0, negatives and numbers from 32 up get the numbered form:
    // 9 gives "killed", 40 gives "signal 40".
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
    // Reached only if kind holds a value outside the enumeration.
    return error;
}

}  // namespace platform
