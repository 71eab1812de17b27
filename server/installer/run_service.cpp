#include "installer/run_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "installer/command_line.hpp"
#include "installer/log.hpp"
#include "installer/run_request.hpp"
#include "platform/sys/fd.hpp"
#include "platform/sys/sys_error.hpp"
#include "runs/keeper.hpp"

namespace installer {

namespace {

using namespace std::chrono_literals;

// Requests served at once; more wait for their turn. The daemon asks once per run.
constexpr int kMaxServing = 256;
// How long a peer may take to send its request.
constexpr auto kRequestTime = 10s;

void log(const std::string& message, const char* level = kInfo) {
    PrintLog({.ServiceName = "Runner", .Message = message, .Level = level});
}

sockaddr_un unixAddress(const std::string& path, bool& fits) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    fits = path.size() < sizeof a.sun_path;
    if (fits) std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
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

void answer(int fd, const RunStarted& started) {
    platform::WriteAll(fd, EncodeRunStarted(started));
}

std::string outputPath(const RunServiceOptions& options, const std::string& id) {
    return options.stateDir + "/installer.runs.d/" + id + ".out";
}

// A keeper of run id that an earlier runner of this executable started as root, and that went
// on after it: root's process of this very program keeping that run's output. 0 when none.
pid_t earlierKeeper(const RunServiceOptions& options, const std::string& id) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return 0;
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
        std::error_code ignored;
        if (!statusFd || !platform::ReadAll(statusFd.get(), status) ||
            status.find("\nUid:\t0\t0\t0\t0\n") == std::string::npos ||
            std::filesystem::read_symlink(dir + "/exe", ignored) != self) {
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
        log("Run " + id + " cannot be cancelled: " + result.error, kError);
    }
    platform::WriteAll(peer, EncodeCancelAnswer(result));
}

void serveOne(const RunServiceOptions& options, Keepers& keepers, platform::UniqueFd peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log("Cannot tell who the peer is: " + platform::ErrnoText(errno), kError);
        return;
    }
    // The socket's mode already keeps others out; the credentials make sure of it.
    if (cred.uid != options.daemonUid && cred.uid != 0) {
        log("Refused a peer of user " + std::to_string(cred.uid) + " (process " +
                std::to_string(cred.pid) + ")",
            kError);
        return;
    }
    std::string line;
    if (!readLine(peer.get(), line)) {
        log("Refused a request: none came whole in time", kError);
        answer(peer.get(), {.error = "no request"});
        return;
    }
    std::string why;
    if (const auto cancel = DecodeCancelRequest(line, why)) {
        serveCancel(options, keepers, peer.get(), *cancel);
        return;
    }
    if (!why.empty()) {
        log("Refused a request: " + why, kError);
        platform::WriteAll(peer.get(), EncodeCancelAnswer({false, why}));
        return;
    }
    const auto request = DecodeRunRequest(line, why);
    if (!request) {
        log("Refused a request: " + why, kError);
        answer(peer.get(), {.error = why});
        return;
    }
    const std::string cmd = CommandLine(request->words);
    std::string error;
    runs::StopRules rules{.grace = std::chrono::milliseconds(request->killGraceMs)};
    if (request->timeLimitMs) rules.limit = std::chrono::milliseconds(*request->timeLimitMs);
    const pid_t keeper =
        runs::StartKeeper("/proc/self/exe", outputPath(options, request->id),
                          options.exitDir + "/" + request->id + ".exit", cmd, error, rules);
    if (keeper < 0) {
        log("Run " + request->id + " could not start: " + error, kError);
        answer(peer.get(), {.error = error});
        return;
    }
    keepers.Add(options, request->id, keeper);
    log("Run " + request->id + " kept by process " + std::to_string(keeper) + ": bash -c " + cmd);
    answer(peer.get(), {.keeper = keeper});
}

// The folder of exit files: written by root alone, read by the daemon's group, which each file
// takes from the folder.
std::string prepareExitDir(const RunServiceOptions& options) {
    const std::string& dir = options.exitDir;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return dir + ": " + platform::ErrnoText(errno);
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + platform::ErrnoText(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        return dir + ": not a folder of this user's";
    }
    if (::chown(dir.c_str(), st.st_uid, options.daemonGid) != 0 ||
        ::chmod(dir.c_str(), 02750) != 0) {
        return dir + ": " + platform::ErrnoText(errno);
    }
    return {};
}

}  // namespace

std::string RunExitDir(const std::string& stateDir) {
    return stateDir + "/installer.exits.d";
}

std::string ServeRunRequests(const RunServiceOptions& options) {
    if (std::string wrong = prepareExitDir(options); !wrong.empty()) return wrong;
    bool fits = false;
    const sockaddr_un address = unixAddress(options.socketPath, fits);
    if (!fits) return options.socketPath + ": path too long for a socket";
    // A socket left by an earlier runner goes; anything else at the path stays.
    struct stat st {};
    if (::lstat(options.socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return options.socketPath + ": exists and is not a socket";
        ::unlink(options.socketPath.c_str());
    }
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return "socket: " + platform::ErrnoText(errno);
    // Made with no access for anyone, then given to the daemon's user alone.
    const mode_t mask = ::umask(0177);
    const int bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int err = errno;
    ::umask(mask);
    if (bound != 0) return options.socketPath + ": " + platform::ErrnoText(err);
    if (::chown(options.socketPath.c_str(), options.daemonUid, options.daemonGid) != 0 ||
        ::chmod(options.socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 64) != 0) {
        return options.socketPath + ": " + platform::ErrnoText(errno);
    }
    // Keepers are reaped by the system: the daemon follows them through their files.
    ::signal(SIGCHLD, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    log("Listening on " + options.socketPath + " for user " + std::to_string(options.daemonUid));

    std::mutex mu;
    std::condition_variable done;
    int serving = 0;
    Keepers keepers;
    for (;;) {
        platform::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            return "accept: " + platform::ErrnoText(errno);
        }
        {
            std::unique_lock lock(mu);
            done.wait(lock, [&] { return serving < kMaxServing; });
            ++serving;
        }
        std::thread([&, fd = peer.release()] {
            try {
                serveOne(options, keepers, platform::UniqueFd(fd));
            } catch (const std::exception& e) {
                log(std::string("Request failed: ") + e.what(), kError);
            }
            {
                const std::lock_guard lock(mu);
                --serving;
            }
            done.notify_one();
        }).detach();
    }
}

namespace {

// Sends one request line to the runner and reads its one answer line; false with error set when
// the runner cannot be reached.
bool exchange(const std::string& socketPath, const std::string& requestLine, std::string& answer,
              std::string& error) {
    bool fits = false;
    const sockaddr_un address = unixAddress(socketPath, fits);
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fits || !fd ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = "the runner cannot be reached: " + platform::ErrnoText(fits ? errno : ENAMETOOLONG);
        return false;
    }
    if (!platform::WriteAll(fd.get(), requestLine)) {
        error = "the runner cannot be reached: " + platform::ErrnoText(errno);
        return false;
    }
    // The runner answers once the keeper holds the run, or has given up on it.
    std::string& line = answer;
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
    return true;
}

}  // namespace

pid_t AskRunner(const std::string& socketPath, const std::string& requestLine, std::string& error) {
    std::string line;
    if (!exchange(socketPath, requestLine, line, error)) return -1;
    const RunStarted started = DecodeRunStarted(line);
    if (started.keeper <= 0) {
        error = started.error;
        return -1;
    }
    return static_cast<pid_t>(started.keeper);
}

bool AskRunnerToCancel(const std::string& socketPath, const std::string& id, std::string& error) {
    std::string line;
    if (!exchange(socketPath, EncodeCancelRequest(id), line, error)) return false;
    const CancelAnswer answer = DecodeCancelAnswer(line);
    error = answer.error;
    return answer.asked;
}

}  // namespace installer
