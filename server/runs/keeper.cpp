#include "runs/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "platform/sys/fd.hpp"
#include "platform/sys/sys_error.hpp"
#include "platform/text/decimal.hpp"
#include "platform/text/utf8.hpp"

namespace runs {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// What a follower reads of a run's output file at a time.
constexpr std::size_t kFollowChunk = std::size_t{64} << 10;
// The room an exit file takes, reserved when the run starts so that a disk that fills during
// the run cannot keep its end from being recorded. Its JSON is padded with spaces to this size.
constexpr std::size_t kExitFileBytes = 1024;
constexpr std::size_t kMaxExitReasonBytes = 256;
// A follower that cannot read the keeper's files tries again after these pauses, doubling.
constexpr auto kRetryFirst = 10ms;
constexpr auto kRetryMax = 1000ms;

std::string cutReason(std::string text) {
    if (text.size() > kMaxExitReasonBytes) {
        text.resize(platform::RuneBoundary(text, kMaxExitReasonBytes));
    }
    return text;
}

Json toJson(const platform::ExitStatus& s, bool outputCut, StopCause stopped) {
    Json j;
    switch (s.kind) {
        case platform::ExitStatus::Kind::Exited:
            j = {{"exited", s.code}};
            break;
        case platform::ExitStatus::Kind::Signaled:
            j = {{"signaled", s.signal}, {"core_dumped", s.core_dumped}};
            break;
        case platform::ExitStatus::Kind::StartFailed:
            j = {{"start_failed", cutReason(s.error)}, {"reason", cutReason(s.reason)}};
            break;
    }
    if (outputCut) j["output_cut"] = true;
    if (stopped != StopCause::None) j["stopped"] = StopWord(stopped);
    return j;
}

// The exit file, written in place of room reserved at the start: the JSON goes over the padding
// of a temporary file, which is synced and renamed into place, the folder synced after. Whatever
// fails, no temporary file is left behind. Every step goes through the folder's descriptor, opened
// once without following a link, and the temporary file is made anew, never opened through
// whatever stood at its name: a root keeper writes nothing but its own file.
class ExitFile {
  public:
    explicit ExitFile(const std::string& path)
        : dirPath_(path.substr(0, path.rfind('/'))),
          name_(path.substr(path.rfind('/') + 1)),
          tmp_(name_ + ".tmp") {}
    ~ExitFile() {
        if (fd_) ::unlinkat(dir_.get(), tmp_.c_str(), 0);
    }
    ExitFile(const ExitFile&) = delete;
    ExitFile& operator=(const ExitFile&) = delete;

    platform::Result<void> Reserve() {
        dir_.reset(::open(dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir_) return platform::SystemFail(errno);
        struct stat st {};
        if (::fstat(dir_.get(), &st) != 0) return platform::SystemFail(errno);
        if (st.st_uid != ::geteuid()) return platform::SystemFail(EPERM);
        // One a keeper that died left behind; anything else at the name is refused by O_EXCL.
        ::unlinkat(dir_.get(), tmp_.c_str(), 0);
        // The folder's group reads it: the daemon's, where a root runner keeps the run.
        fd_.reset(::openat(dir_.get(), tmp_.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (!fd_) return platform::SystemFail(errno);
        const auto written = platform::WriteAll(fd_.get(), std::string(kExitFileBytes, ' '));
        if (written) return {};
        ::unlinkat(dir_.get(), tmp_.c_str(), 0);
        fd_.reset();
        return written;
    }

    bool Commit(const platform::ExitStatus& status, bool outputCut,
                StopCause stopped = StopCause::None) {
        if (!fd_) return false;
        std::string text =
            toJson(status, outputCut, stopped).dump(-1, ' ', false, Json::error_handler_t::replace);
        text.resize(std::max(text.size(), kExitFileBytes), ' ');
        if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd_.get()) != 0 ||
            ::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) {
            return false;
        }
        fd_.reset();
        return ::fsync(dir_.get()) == 0;
    }

  private:
    std::string dirPath_;
    std::string name_;
    std::string tmp_;
    platform::UniqueFd dir_;
    platform::UniqueFd fd_;
};

// The run's output file, opened for appending only if it is a plain file of owner's with one
// name, in a folder of owner's, neither reached through a link at its own name: a root keeper
// never writes into a file the daemon's user could not write itself.
platform::Result<platform::UniqueFd> openOutput(const std::string& path, uid_t owner) {
    const auto slash = path.rfind('/');
    const std::string dirPath = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const platform::UniqueFd dir(
        ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return platform::SystemFail(errno);
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return platform::SystemFail(errno);
    if (st.st_uid != owner) return platform::SystemFail(EPERM);
    platform::UniqueFd out(::openat(dir.get(), name.c_str(),
                                    O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!out) return platform::SystemFail(errno);
    if (::fstat(out.get(), &st) != 0) return platform::SystemFail(errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner) {
        return platform::SystemFail(EPERM);
    }
    return out;
}

// Points standard output and error at /dev/null, so that the daemon's pipe is let go.
void quiet() {
    const platform::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null) return;
    ::dup2(null.get(), STDOUT_FILENO);
    ::dup2(null.get(), STDERR_FILENO);
}

// The script's process group and what ends it. The script dies with the keeper: a keeper gone
// leaves nobody to stop it or to record its end.
struct Stopping {
    explicit Stopping(const StopRules& rules) : group(SIGKILL), stopper(group, rules) {}
    platform::ProcessGroup group;
    RunStopper stopper;
};

// Takes a cancel request from the signal to the stopper, on a thread of its own that lives as
// long as the keeper: the signal is blocked everywhere else, so it is never handled in between.
// False when no thread can start.
bool takeCancels(const std::shared_ptr<Stopping>& stopping) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kCancelSignal);
    try {
        std::thread([stopping, set] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&set, &sig) == 0) stopping->stopper.Cancel();
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace

int KeepRun(const KeeperArgs& args) {
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit makes writes fail instead of killing the keeper with the run's end.
    ::signal(SIGXFSZ, SIG_IGN);
    const auto refuse = [](const platform::Failure& why) {
        // The daemon that did not hear it learns of the failure from the pipe's end.
        static_cast<void>(platform::WriteAll(STDOUT_FILENO, "fail " + why.text + "\n"));
        return 1;
    };
    // A keeper may run as root for a daemon that is not: whatever the daemon left at the path,
    // the output goes only into a plain file of the daemon's, never through a link or into a
    // pipe.
    auto opened = openOutput(args.outputPath, args.outputOwner.value_or(::geteuid()));
    if (!opened) return refuse(opened.error());
    const platform::UniqueFd out = std::move(*opened);
    if (::flock(out.get(), LOCK_EX) != 0) return refuse(platform::SystemFail(errno));
    ExitFile exitFile(args.exitPath);
    if (auto reserved = exitFile.Reserve(); !reserved) return refuse(reserved.error());
    // Blocked before anyone hears of the keeper, so that no cancel can end it instead.
    sigset_t cancel;
    sigemptyset(&cancel);
    sigaddset(&cancel, kCancelSignal);
    ::pthread_sigmask(SIG_BLOCK, &cancel, nullptr);
    // Shared with the thread that takes cancels, which outlives this function. Both threads exist
    // before the run does, so that a cancel or a time limit needs none at a full task limit.
    const auto stopping = std::make_shared<Stopping>(args.rules);
    if (!stopping->stopper.Arm() || !takeCancels(stopping)) {
        return refuse(platform::SystemFail(EAGAIN));
    }
    if (!platform::WriteAll(STDOUT_FILENO, "ok\n")) {
        // The daemon went away before it heard of the run: a successor may have found it
        // already, so its end is recorded, and the script never starts.
        exitFile.Commit(platform::StartFailed("the daemon stopped before the run started"), false);
        return 1;
    }
    quiet();
    bool cut = false;
    const platform::ExitStatus status = platform::RunProcess(
        {"bash", "-c", args.cmd},
        [&out, &cut](std::string_view chunk) {
            // After a failed write the file misses a piece: the rest would not join it.
            if (!cut && !platform::WriteAll(out.get(), chunk)) cut = true;
        },
        &stopping->group);
    const StopCause stopped = stopping->stopper.Finish();
    // The output is complete on disk before the end says so.
    if (::fsync(out.get()) != 0) cut = true;
    return exitFile.Commit(status, cut, stopped) ? 0 : 1;
}

std::optional<KeeperArgs> ParseKeeperArgs(int argc, char** argv) {
    // Paths and command, then the limit ("-" for none) and the grace, in milliseconds, then the
    // user the output belongs to.
    if ((argc != 5 && argc != 7 && argc != 8) || std::string_view(argv[1]) != kKeeperFlag) {
        return std::nullopt;
    }
    KeeperArgs args{argv[2], argv[3], argv[4], {}, {}};
    if (argc == 5) return args;
    const std::string_view limit = argv[5];
    if (limit != "-") {
        const auto ms = platform::ParseDecimal(limit);
        if (!ms || *ms > INT64_MAX / 1'000'000) return std::nullopt;
        args.rules.limit = std::chrono::milliseconds(*ms);
    }
    const auto grace = platform::ParseDecimal(argv[6]);
    if (!grace || *grace > INT64_MAX / 1'000'000) return std::nullopt;
    args.rules.grace = std::chrono::milliseconds(*grace);
    if (argc == 7) return args;
    const auto owner = platform::ParseDecimal(argv[7]);
    if (!owner || *owner >= static_cast<std::uint64_t>(static_cast<uid_t>(-1))) return std::nullopt;
    args.outputOwner = static_cast<uid_t>(*owner);
    return args;
}

bool SignalKeeper(pid_t pid, const std::string& outputPath, int sig) {
    if (pid <= 0) return false;
    // The descriptor holds on to this very process: checked through /proc, then signalled
    // through it, it cannot be another that took the pid in between.
    // Through the system calls: glibc 2.36 declares its wrappers without C linkage.
    const platform::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) return false;
    const platform::UniqueFd cmdline(
        ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    std::string args;
    if (!cmdline || !platform::ReadAll(cmdline.get(), args)) return false;
    const std::string want =
        std::string(kKeeperFlag) + std::string(1, '\0') + outputPath + std::string(1, '\0');
    const auto first = args.find('\0');
    if (first == std::string::npos || args.compare(first + 1, want.size(), want) != 0) {
        return false;
    }
    // A keeper started by an older version (without the rules) would die of the signal, and
    // leave its run without an end.
    if (sig != 0 && std::count(args.begin(), args.end(), '\0') < 7) return false;
    return ::syscall(SYS_pidfd_send_signal, process.get(), sig, nullptr, 0) == 0;
}

platform::Result<pid_t> StartKeeper(const std::string& exe, const std::string& outputPath,
                                    const std::string& exitPath, const std::string& cmd,
                                    const StopRules& rules, std::optional<uid_t> outputOwner) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return platform::SystemFail(errno);
    const platform::UniqueFd said(fds[0]);
    platform::UniqueFd keeperEnd(fds[1]);
    platform::Result<pid_t> spawned = platform::SpawnDetached(
        {exe, kKeeperFlag, outputPath, exitPath, cmd,
         rules.limit ? std::to_string(rules.limit->count()) : "-",
         std::to_string(rules.grace.count()), std::to_string(outputOwner.value_or(::geteuid()))},
        fds[1]);
    keeperEnd.reset();
    if (!spawned) return spawned;
    const pid_t pid = *spawned;
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kKeeperStartTimeout;
    bool timedOut = false;
    while (text.find('\n') == std::string::npos && text.size() < 4096) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            timedOut = true;
            break;
        }
        pollfd pfd{said.get(), POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(said.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text == "ok\n") return pid;
    // It has not started the script: ending it ends the run.
    ::kill(pid, SIGKILL);
    platform::WaitExit(pid);
    const auto end = text.find('\n');
    if (text.starts_with("fail ") && end != std::string::npos) {
        return platform::Fail(text.substr(5, end - 5));
    }
    return platform::Fail(timedOut ? "the run's keeper did not start in time"
                                   : "the run's keeper ended before it started the run");
}

platform::Result<std::optional<KeptExit>> ReadKeptExit(const std::string& exitPath) {
    const platform::UniqueFd fd(::open(exitPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::optional<KeptExit>();
        return platform::SystemFail(errno);
    }
    std::string text(4096, '\0');
    ssize_t n = -1;
    do {
        n = ::read(fd.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return platform::SystemFail(errno);
    text.resize(static_cast<std::size_t>(n));
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::optional<KeptExit>();
    KeptExit e;
    platform::ExitStatus& s = e.status;
    if (j.contains("exited") && j["exited"].is_number_integer()) {
        s.kind = platform::ExitStatus::Kind::Exited;
        s.code = j["exited"].get<int>();
    } else if (j.contains("signaled") && j["signaled"].is_number_integer()) {
        s.kind = platform::ExitStatus::Kind::Signaled;
        s.signal = j["signaled"].get<int>();
        s.core_dumped = j.value("core_dumped", false);
    } else {
        s.kind = platform::ExitStatus::Kind::StartFailed;
        s.error = j.value("start_failed", "");
        s.reason = j.value("reason", "");
    }
    e.outputCut = j.value("output_cut", false);
    e.stopped = StopFromWord(j.value("stopped", ""));
    return std::optional<KeptExit>(std::move(e));
}

platform::Result<KeeperHold> KeeperHolds(const std::string& outputPath) {
    const platform::UniqueFd fd(::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return KeeperHold::Released;
        return platform::SystemFail(errno);
    }
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return KeeperHold::Released;
    }
    if (errno == EWOULDBLOCK) return KeeperHold::Held;
    return platform::SystemFail(errno);
}

Followed FollowKeptRun(const std::string& outputPath, const std::string& exitPath, pid_t ownKeeper,
                       const std::function<void(std::string_view)>& onOutput,
                       const std::function<void()>& onGrown,
                       const std::function<void(const platform::Failure&)>& onError) {
    platform::UniqueFd in;
    platform::UniqueFd notify;
    const std::string dir = outputPath.substr(0, outputPath.rfind('/'));
    const std::string beside = dir + exitPath.substr(exitPath.rfind('/'));
    const auto chunk = std::make_unique_for_overwrite<char[]>(kFollowChunk);
    bool troubled = false;  // this round failed for this process's own reasons
    const auto trouble = [&](const platform::Failure& error) {
        troubled = true;
        if (onError) onError(error);
    };
    // Reads what the file holds now; false when it could not.
    const auto drain = [&] {
        if (!in) {
            in.reset(::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in) {
                if (errno == ENOENT) return true;
                trouble(platform::SystemFail(errno));
                return false;
            }
        }
        bool grew = false;
        bool whole = true;
        for (;;) {
            const ssize_t n = ::read(in.get(), chunk.get(), kFollowChunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                trouble(platform::SystemFail(errno));
                whole = false;
            }
            if (n <= 0) break;
            onOutput(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
            grew = true;
        }
        if (grew) onGrown();
        return whole;
    };
    bool reaped = ownKeeper <= 0;
    bool gone = false;
    auto pause = kRetryFirst;
    for (;;) {
        troubled = false;
        if (!notify) {
            // Without it the follower only polls more often: worth another try each round.
            notify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
            if (notify) ::inotify_add_watch(notify.get(), dir.c_str(), IN_MODIFY | IN_MOVED_TO);
        }
        const bool wasGone = gone;
        const auto read = ReadKeptExit(exitPath);
        if (!read) trouble(read.error());
        const bool ended = read && *read;
        // The output is complete before the exit file appears.
        const bool drained = drain();
        if (ended && drained) {
            if (!reaped) platform::WaitExit(ownKeeper);
            const KeptExit& e = **read;
            return {e.status, {}, e.outputCut, e.stopped};
        }
        if (wasGone && read && !ended && drained) {
            // A keeper started before the exit files had a folder of their own (a version that
            // ran as root, upgraded during its run) records the end beside the output.
            if (beside != exitPath) {
                const auto old = ReadKeptExit(beside);
                if (old && *old) {
                    const KeptExit& e = **old;
                    return {e.status, {}, e.outputCut, e.stopped};
                }
            }
            return {std::nullopt, "the run's keeper ended without recording how the run ended"};
        }
        if (!gone && ownKeeper > 0) {
            int wstatus = 0;
            gone = reaped = ::waitpid(ownKeeper, &wstatus, WNOHANG) == ownKeeper;
        } else if (!gone) {
            const auto hold = KeeperHolds(outputPath);
            if (!hold) trouble(hold.error());
            gone = hold && *hold == KeeperHold::Released;
        }
        // Gone: read the exit file once more, since it may have appeared just before.
        if (gone && !wasGone) continue;
        // Woken by the keeper's writes; the timeout notices a keeper that died, and spaces out
        // the tries while this process cannot read.
        int timeout = notify ? 250 : 20;
        if (troubled) {
            timeout = static_cast<int>(pause.count());
            pause = std::min(pause * 2, kRetryMax);
        } else {
            pause = kRetryFirst;
        }
        pollfd pfd{notify.get(), POLLIN, 0};
        if (::poll(&pfd, notify ? 1 : 0, timeout) > 0) {
            char events[4096];
            while (::read(notify.get(), events, sizeof events) > 0) {
            }
        }
    }
}

}  // namespace runs
