#include "installer/run_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "installer/command_line.hpp"
#include "installer/log.hpp"
#include "installer/run_request.hpp"
#include "platform/sys/fd.hpp"
#include "platform/sys/service_manager.hpp"
#include "platform/sys/sys_error.hpp"
#include "runs/keeper.hpp"

namespace installer {

namespace {

using namespace std::chrono_literals;

// Peers served at once; more wait for their turn. The daemon asks once per run and cancel, and
// a peer is served within the request time and the keeper's start.
constexpr int kServers = 8;
// How long a peer may take to send its request.
constexpr auto kRequestTime = 10s;

void log(const std::string& message, Level level = Level::Info) {
    PrintLog({.ServiceName = "Runner", .Message = message, .Level = LevelText(level)});
}

std::optional<sockaddr_un> unixAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return std::nullopt;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// Reads one line of at most kMaxRunRequestBytes within kRequestTime; false when there is none.
bool readLine(int fd, std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
    char buf[16 << 10];
    while (line.find('\n') == std::string::npos) {
        if (line.size() > kMaxRunRequestBytes) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        line.append(buf, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n'));
    return true;
}

// A peer that has gone hears nothing: its side of the run is over.
void answer(int fd, const RunStarted& started) {
    static_cast<void>(platform::WriteAll(fd, EncodeRunStarted(started)));
}

void answer(int fd, const CancelAnswer& cancel) {
    static_cast<void>(platform::WriteAll(fd, EncodeCancelAnswer(cancel)));
}

std::string outputPath(const RunServiceOptions& options, const std::string& id) {
    return options.stateDir + "/installer.runs.d/" + id + ".out";
}

// A keeper of run id that an earlier runner of this executable started as root, and that went
// on after it: root's process of this very program keeping that run's output. 0 when none. An
// upgrade or a reinstall replaces the file: a keeper it left runs the one that stood at the same
// path, which the system names with " (deleted)" after it.
std::string programPath(const std::string& exeLink) {
    std::error_code ec;
    std::string path = std::filesystem::read_symlink(exeLink, ec).string();
    if (ec) return {};
    constexpr std::string_view kReplaced = " (deleted)";
    if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
    return path;
}

pid_t earlierKeeper(const RunServiceOptions& options, const std::string& id) {
    const std::string self = programPath("/proc/self/exe");
    if (self.empty()) return 0;
    std::error_code ec;
    const std::string want = std::string(runs::kKeeperFlag) + '\0' + outputPath(options, id) + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string dir = entry.path().string();
        std::string args;
        const platform::UniqueFd cmdline(::open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
        if (!cmdline || !platform::ReadAll(cmdline.get(), args)) continue;
        const auto first = args.find('\0');
        if (first == std::string::npos || args.compare(first + 1, want.size(), want) != 0) continue;
        // Run by root (every one of its user ids) and running this program.
        std::string status;
        const platform::UniqueFd statusFd(::open((dir + "/status").c_str(), O_RDONLY | O_CLOEXEC));
        if (!statusFd || !platform::ReadAll(statusFd.get(), status) ||
            status.find("\nUid:\t0\t0\t0\t0\n") == std::string::npos ||
            programPath(dir + "/exe") != self) {
            continue;
        }
        return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

// The keepers this runner started, by run id: a cancel goes only to one of them (or to one an
// earlier runner started), never to a pid the peer names. Entries of keepers that have ended go
// at the next start.
class Keepers {
  public:
    void Add(const RunServiceOptions& options, const std::string& id, pid_t pid) {
        const std::lock_guard lock(mu_);
        std::erase_if(byId_, [&options](const auto& entry) {
            return !runs::SignalKeeper(entry.second, outputPath(options, entry.first), 0);
        });
        byId_[id] = pid;
    }
    CancelAnswer Cancel(const RunServiceOptions& options, const std::string& id) {
        const std::lock_guard lock(mu_);
        auto it = byId_.find(id);
        if (it == byId_.end()) {
            // Started before this runner did: found by what it is, not by what the peer says.
            const pid_t earlier = earlierKeeper(options, id);
            if (earlier <= 0) return {false, "no keeper of this runner keeps the run"};
            it = byId_.emplace(id, earlier).first;
        }
        if (runs::SignalKeeper(it->second, outputPath(options, id))) return {true, {}};
        byId_.erase(it);
        return {};
    }

  private:
    std::mutex mu_;
    std::map<std::string, pid_t> byId_;
};

void serveCancel(const RunServiceOptions& options, Keepers& keepers, int peer,
                 const std::string& id) {
    const CancelAnswer result = keepers.Cancel(options, id);
    if (result.asked) {
        log("Run " + id + " asked to stop");
    } else if (!result.error.empty()) {
        log("Run " + id + " cannot be cancelled: " + result.error, Level::Error);
    }
    answer(peer, result);
}

void serveOne(const RunServiceOptions& options, Keepers& keepers, platform::UniqueFd peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log("Cannot tell who the peer is: " + platform::ErrnoText(errno), Level::Error);
        return;
    }
    // The socket's mode already keeps others out; the credentials make sure of it.
    if (cred.uid != options.daemonUid && cred.uid != 0) {
        log("Refused a peer of user " + std::to_string(cred.uid) + " (process " +
                std::to_string(cred.pid) + ")",
            Level::Error);
        return;
    }
    std::string line;
    if (!readLine(peer.get(), line)) {
        log("Refused a request: none came whole in time", Level::Error);
        answer(peer.get(), RunStarted{.error = "no request"});
        return;
    }
    if (IsPingRequest(line)) {
        static_cast<void>(platform::WriteAll(peer.get(), EncodePingAnswer()));
        return;
    }
    const auto cancel = DecodeCancelRequest(line);
    if (!cancel) {
        log("Refused a request: " + cancel.error().text, Level::Error);
        answer(peer.get(), CancelAnswer{false, cancel.error().text});
        return;
    }
    if (*cancel) {
        serveCancel(options, keepers, peer.get(), **cancel);
        return;
    }
    const auto request = DecodeRunRequest(line);
    if (!request) {
        log("Refused a request: " + request.error().text, Level::Error);
        answer(peer.get(), RunStarted{.error = request.error().text});
        return;
    }
    const std::string cmd = CommandLine(request->words);
    // The output is a file the peer made: root writes into it only what the peer could itself.
    const uid_t peerUid = cred.uid;
    runs::StopRules rules{.grace = std::chrono::milliseconds(request->killGraceMs)};
    if (request->timeLimitMs) rules.limit = std::chrono::milliseconds(*request->timeLimitMs);
    const auto keeper =
        runs::StartKeeper("/proc/self/exe", outputPath(options, request->id),
                          options.exitDir + "/" + request->id + ".exit", cmd, rules, peerUid);
    if (!keeper) {
        log("Run " + request->id + " could not start: " + keeper.error().text, Level::Error);
        answer(peer.get(), RunStarted{.error = keeper.error().text});
        return;
    }
    keepers.Add(options, request->id, *keeper);
    log("Run " + request->id + " kept by process " + std::to_string(*keeper) + ": bash -c " + cmd);
    answer(peer.get(), RunStarted{.keeper = *keeper});
}

// Whether a folder could be changed by a user other than root and this process's: its owner, or
// anyone through group or other write bits (a sticky folder keeps others' names in place).
bool othersMayChange(const struct stat& st) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return true;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

platform::Failure notAFolder(int err, const std::filesystem::path& path) {
    if (err == ELOOP)
        return platform::Fail(path.string() + ": a link, which the runner never follows");
    return platform::SystemFail(err, path.string());
}

}  // namespace

platform::Result<void> PrepareExitDir(const RunServiceOptions& options) {
    const std::filesystem::path dir = std::filesystem::path(options.exitDir).lexically_normal();
    if (!dir.is_absolute() || !dir.has_filename()) {
        return platform::Fail(options.exitDir + ": not an absolute folder path");
    }
    // Only another user than root can change a folder under root's feet.
    const bool guarded = options.daemonUid != ::geteuid();
    // Each folder on the way is opened by name in the one before it, never through a link, so
    // that what was checked is what the next step and the last folder's fchown work on.
    platform::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return platform::SystemFail(errno, "/");
    std::filesystem::path walked = "/";
    for (const auto& part : dir.parent_path().relative_path()) {
        struct stat st {};
        if (::fstat(at.get(), &st) != 0) return platform::SystemFail(errno, walked.string());
        if (guarded && othersMayChange(st)) break;
        walked /= part;
        at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at) return notAFolder(errno, walked);
    }
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return platform::SystemFail(errno, walked.string());
    if (guarded && othersMayChange(st)) {
        return platform::Fail("the exits folder " + dir.string() + " is inside " + walked.string() +
                              ", which a user other than root (such as " + options.daemonUser +
                              ") can change: give -runner-exits, to the runner and the daemon "
                              "alike, a folder that only root can write");
    }
    const std::string name = dir.filename().string();
    if (::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return platform::SystemFail(errno, dir.string());
    }
    const platform::UniqueFd exits(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!exits) return notAFolder(errno, dir);
    if (::fstat(exits.get(), &st) != 0) return platform::SystemFail(errno, dir.string());
    if (st.st_uid != ::geteuid()) return platform::Fail(dir.string() + ": not a folder of root's");
    // Written by root alone, read by the daemon's group, which each exit file takes from it.
    if (::fchown(exits.get(), st.st_uid, options.daemonGid) != 0 ||
        ::fchmod(exits.get(), 02750) != 0) {
        return platform::SystemFail(errno, dir.string());
    }
    return {};
}

std::string RunExitDir(const std::string& stateDir) {
    return stateDir + "/installer.exits.d";
}

platform::Failure ServeRunRequests(const RunServiceOptions& options) {
    const std::optional<sockaddr_un> address = unixAddress(options.socketPath);
    if (!address) return platform::Fail(options.socketPath + ": path too long for a socket");
    // A socket left by an earlier runner goes; anything else at the path stays.
    struct stat st {};
    if (::lstat(options.socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return platform::Fail(options.socketPath + ": exists and is not a socket");
        }
        ::unlink(options.socketPath.c_str());
    }
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return platform::SystemFail(errno, "socket");
    // Made with no access for anyone, then given to the daemon's user alone.
    const mode_t mask = ::umask(0177);
    const int bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    const int err = errno;
    ::umask(mask);
    if (bound != 0) return platform::SystemFail(err, options.socketPath);
    // Not through a link that took the socket's place meanwhile; the mode came with the umask.
    if (::lchown(options.socketPath.c_str(), options.daemonUid, options.daemonGid) != 0 ||
        ::listen(listener.get(), 64) != 0) {
        return platform::SystemFail(errno, options.socketPath);
    }
    // Keepers are reaped by the system: the daemon follows them through their files.
    ::signal(SIGCHLD, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    log("Listening on " + options.socketPath + " for user " + std::to_string(options.daemonUid));
    platform::NotifyManager("READY=1\nSTATUS=Listening on " + options.socketPath);

    Keepers keepers;
    // One peer at a time per server; its failure ends the runner (the first server's) or that
    // server alone.
    const auto serve = [&]() -> platform::Failure {
        for (;;) {
            platform::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) {
                const int failed = errno;
                if (failed == EINTR || failed == ECONNABORTED || failed == EMFILE ||
                    failed == ENFILE || failed == ENOBUFS || failed == ENOMEM) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                return platform::SystemFail(failed, "accept");
            }
            try {
                serveOne(options, keepers, std::move(peer));
            } catch (const std::exception& e) {
                log(std::string("Request failed: ") + e.what(), Level::Error);
            }
        }
    };
    // The servers are made now, never per peer: at a full task limit the runner still serves
    // with what it has, and a peer beyond them waits in the listen queue.
    for (int i = 1; i < kServers; ++i) {
        try {
            std::thread([&serve] { static_cast<void>(serve()); }).detach();
        } catch (const std::system_error& e) {
            log(std::string("Serving with fewer threads: ") + e.what(), Level::Error);
            break;
        }
    }
    return serve();
}

namespace {

// Sends one request line to the runner and reads its one answer line, or says why the runner
// cannot be reached.
platform::Result<std::string> askLine(const std::string& socketPath,
                                      const std::string& requestLine) {
    constexpr std::string_view kUnreachable = "the runner cannot be reached";
    const std::optional<sockaddr_un> address = unixAddress(socketPath);
    if (!address) return platform::SystemFail(ENAMETOOLONG, kUnreachable);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return platform::SystemFail(errno, kUnreachable);
    }
    if (const auto sent = platform::WriteAll(fd.get(), requestLine); !sent) {
        return platform::SystemFail(sent.error().code.value(), kUnreachable);
    }
    // The runner answers once the keeper holds the run, or has given up on it.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + runs::kKeeperStartTimeout + 5s;
    char buf[4096];
    while (line.find('\n') == std::string::npos && line.size() < sizeof buf) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    line.resize(std::min(line.size(), line.find('\n')));
    return line;
}

}  // namespace

platform::Result<pid_t> AskRunner(const std::string& socketPath, const std::string& requestLine) {
    const auto line = askLine(socketPath, requestLine);
    if (!line) return line.error();
    const RunStarted started = DecodeRunStarted(*line);
    if (started.keeper <= 0) return platform::Fail(started.error);
    return static_cast<pid_t>(started.keeper);
}

platform::Result<void> PingRunner(const std::string& socketPath) {
    const auto line = askLine(socketPath, EncodePingRequest());
    if (!line) return line.error();
    if (line->empty()) return platform::Fail("the runner gave no answer");
    return {};
}

platform::Result<bool> AskRunnerToCancel(const std::string& socketPath, const std::string& id) {
    const auto line = askLine(socketPath, EncodeCancelRequest(id));
    if (!line) return line.error();
    const CancelAnswer answer = DecodeCancelAnswer(*line);
    if (!answer.asked && !answer.error.empty()) return platform::Fail(answer.error);
    return answer.asked;
}

}  // namespace installer
