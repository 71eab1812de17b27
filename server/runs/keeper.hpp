#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/process.hpp"
#include "runs/stopper.hpp"

namespace runs {

// The first argument that makes the executable a run keeper instead of the daemon.
inline constexpr const char* kKeeperFlag = "-keep-run";
// How long a daemon waits for a keeper it started to hold its run.
inline constexpr auto kKeeperStartTimeout = std::chrono::seconds(10);

// What asks a keeper to cancel its run.
inline constexpr int kCancelSignal = SIGUSR1;

// What a keeper is started with: the arguments after its flag.
struct KeeperArgs {
    std::string outputPath;
    std::string exitPath;
    std::string cmd;
    StopRules rules;
    // Whose plain file the output must be (the daemon's user); the keeper's own by default.
    std::optional<uid_t> outputOwner;
};
// The keeper's own command line (the flag first); nullopt when it is not a keeper's.
std::optional<KeeperArgs> ParseKeeperArgs(int argc, char** argv);

// The keeper of one background run: the parent of `bash -c cmd`, in a session of its own, so
// that the run outlives a restart of the daemon. It takes a lock on outputPath and reserves the
// room for its exit file, then says "ok" (or why it cannot keep the run) on its standard output,
// which StartKeeper reads; only then does it start the script, so that a daemon gone before it
// heard of the run never has a run going that its successor cannot find. It appends the run's
// output to outputPath and writes how the run ended to exitPath once every holder of the output
// has closed it. The script runs in a process group of its own, which the keeper ends by rules:
// once its time limit is up, or when the keeper gets kCancelSignal. It opens its folders and
// files without following a link at their own names, and refuses a run whose output is not a
// plain file of outputOwner's. Returns the keeper's own exit status.
int KeepRun(const KeeperArgs& args);

// Starts exe as the keeper of a run and waits until it holds the run; its pid, or why it could
// not, in which case the script never starts. The caller reaps it.
platform::Result<pid_t> StartKeeper(const std::string& exe, const std::string& outputPath,
                                    const std::string& exitPath, const std::string& cmd,
                                    const StopRules& rules = {},
                                    std::optional<uid_t> outputOwner = std::nullopt);

// Asks the keeper pid of the run whose output is outputPath to cancel it. Sends nothing unless
// pid is that run's keeper now, so that a pid given again to another process is never signalled.
// False when it is not (the keeper has ended). Signal 0 only checks.
bool SignalKeeper(pid_t pid, const std::string& outputPath, int sig = kCancelSignal);

// How a keeper recorded a run's end.
struct KeptExit {
    platform::ExitStatus status;
    bool outputCut = false;  // some output could not be written (a full disk, a file too large)
    StopCause stopped = StopCause::None;
};

// The exit file as read now: the end, or nothing yet, or this process's own failure to read it
// (too many open files, an I/O error), which says nothing of the run.
platform::Result<std::optional<KeptExit>> ReadKeptExit(const std::string& exitPath);

// Whether a keeper still holds a run's output file, or why this process cannot tell now.
enum class KeeperHold { Held, Released };
platform::Result<KeeperHold> KeeperHolds(const std::string& outputPath);

// How a followed run ended: its status, or nullopt with the reason it cannot be known.
struct Followed {
    std::optional<platform::ExitStatus> status;
    std::string lostReason;
    bool outputCut = false;
    StopCause stopped = StopCause::None;
};

// Follows a kept run's output file as its keeper writes it, giving each new piece to onOutput and
// calling onGrown after each batch, until the keeper has recorded the end. ownKeeper is the
// keeper's pid where this process started it, and is reaped here; a keeper found at start-up
// (0) is watched through the lock it holds on the output. A failure of this process to read
// the keeper's files goes to onError and is retried after a growing pause; the run is lost only
// once its keeper is gone and no exit file is there.
Followed FollowKeptRun(const std::string& outputPath, const std::string& exitPath, pid_t ownKeeper,
                       const std::function<void(std::string_view)>& onOutput,
                       const std::function<void()>& onGrown,
                       const std::function<void(const platform::Failure&)>& onError = {});

}  // namespace runs
