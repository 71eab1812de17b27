#pragma once

#include <string>

namespace platform {

// How a child ended.
struct ExitStatus {
    enum class Kind { Exited, Signaled, StartFailed };
    Kind kind = Kind::StartFailed;
    int code = -1;             // exit status for Exited
    int signal = 0;            // signal number for Signaled
    bool core_dumped = false;  // for Signaled
    std::string error;         // cause for StartFailed, for the log
    std::string reason;        // the same cause in general words, without a path

    bool Success() const { return kind == Kind::Exited && code == 0; }
    // -1 for a signal or a start failure.
    int ExitCode() const { return kind == Kind::Exited ? code : -1; }
    // "exit status 3", "signal: killed", or the start failure's cause; empty on success.
    std::string ErrorText() const;
};

// The lower-case name of a signal as error texts print it ("killed", "terminated"), or
// "signal N" for one without a name.
std::string SignalName(int sig);

// A child that never started: cause for the log, reason in general words.
ExitStatus StartFailed(std::string cause, std::string reason);
// As StartFailed, for a cause already in general words: it is both.
ExitStatus StartFailed(const std::string& reason);

// How a child ended, from the status waitpid gave for it.
ExitStatus FromWaitStatus(int wstatus);

// A failed start of name (as asked for, or the path found for it) with errno err.
ExitStatus SpawnFailed(const std::string& name, int err);

}  // namespace platform
