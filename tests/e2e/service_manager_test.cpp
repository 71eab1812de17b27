// The daemon under a service manager: the listening socket it is handed (socket activation), the
// states it tells (readiness, its status, a stop), and a stop that ends every event stream at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "platform/sys/fd.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

// A loopback socket listening on a port of its own, as a service manager holds one.
UniqueFd listenLoopback(int& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 512) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return {};
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The daemon of dir started as a service manager starts it: the socket as descriptor 3 with
// LISTEN_FDS and its own pid in LISTEN_PID, and NOTIFY_SOCKET where given; output to log.
pid_t startManaged(const fs::path& dir, int listener, const std::string& notify,
                   const std::vector<std::string>& more = {}) {
    std::string cmd = "cd '" + dir.string() + "' && LISTEN_PID=$$ LISTEN_FDS=1 ";
    if (!notify.empty()) cmd += "NOTIFY_SOCKET='" + notify + "' ";
    cmd += "exec ./installer-server -listen 127.0.0.1 -port 1";
    for (const auto& m : more) cmd += " " + m;
    const std::vector<std::string> argv = {"/bin/sh", "-c", cmd};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, listener, 3);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "managed.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

int stopAndWait(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One GET on a fresh connection to 127.0.0.1:port: the status line, or why there is none.
std::string getStatusLine(int port, const std::string& target) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return std::string("connect: ") + std::strerror(errno);
    }
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
    const timeval tv{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (ssize_t n;
         got.find("\r\n") == std::string::npos && (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
}

// A notification socket as the service manager's, read a datagram at a time.
class NotifySocket {
  public:
    explicit NotifySocket(const fs::path& path) : path_(path.string()) {
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        const timeval tv{0, 100000};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    const std::string& path() const { return path_; }
    // Everything told until a message holds needle, or the timeout.
    std::string Until(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
        while (std::chrono::steady_clock::now() < deadline) {
            char buf[4096];
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            if (n <= 0) continue;
            const std::string message(buf, static_cast<std::size_t>(n));
            told_ += message + "\n--\n";
            if (message.find(needle) != std::string::npos) return told_;
        }
        return told_ + "(no " + needle + ")";
    }

  private:
    std::string path_;
    UniqueFd fd_;
    std::string told_;
};

// The socket stays the manager's across a restart of the daemon: clients that come while no
// daemon runs wait in its queue and are answered by the next one; none is refused. The daemon
// says the same "Server Listen" line as when it binds itself, and tells it is ready and stopping.
TEST(ServiceManager, AHandedSocketRefusesNoConnectionAcrossARestart) {
    Server prepared;  // a folder with the executable, dist/ and the script
    prepared.Kill();
    const fs::path dir = prepared.dir();
    int port = 0;
    const UniqueFd listener = listenLoopback(port);
    ASSERT_TRUE(listener);
    NotifySocket notify(dir / "notify.sock");

    pid_t daemon = startManaged(dir, listener.get(), notify.path());
    ASSERT_GT(daemon, 0);
    const std::string ready = notify.Until("READY=1");
    EXPECT_NE(ready.find("STATUS=Serving on 127.0.0.1:1"), std::string::npos) << ready;
    EXPECT_NE(ReadFile(dir / "managed.log").find("| Server Listen 127.0.0.1:1 \n"),
              std::string::npos);
    EXPECT_EQ(getStatusLine(port, "/web/"), "HTTP/1.1 200 OK");

    // Clients in a tight loop while the daemon stops and another starts on the same socket.
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::vector<std::string> failures;
    std::thread clients([&] {
        for (int i = 0; i < 20000 && !done; ++i) {
            const std::string line = getStatusLine(port, "/web/");
            if (line == "HTTP/1.1 200 OK") {
                ++answered;
            } else if (failures.size() < 5) {
                failures.push_back(line);
            }
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return answered > 20; }));
    EXPECT_EQ(stopAndWait(daemon), 0);
    EXPECT_NE(notify.Until("STOPPING=1").find("STOPPING=1"), std::string::npos);
    const int before = answered;
    daemon = startManaged(dir, listener.get(), "");
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(WaitUntil([&] { return answered > before + 20; }));
    done = true;
    clients.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(stopAndWait(daemon), 0);
}

// A daemon's folder, the socket a service manager would hand it, the notification socket it
// would listen on, and where a runner's socket would be.
struct WithARunner {
    WithARunner() { prepared.Kill(); }
    Server prepared;  // a folder with the executable, dist/ and the script
    const fs::path dir = prepared.dir();
    int port = 0;
    const UniqueFd listener = listenLoopback(port);
    NotifySocket notify{dir / "notify.sock"};
    const fs::path runnerSocket = dir / "runner.sock";

    // The daemon on the handed socket, told of the manager and the runner.
    pid_t Start() const {
        return startManaged(dir, listener.get(), notify.path(), {"-runner", runnerSocket.string()});
    }
};

// With a runner, ready means the runner answers: until then the status says what the daemon
// waits for.
TEST(ServiceManager, ReadyOnlyOnceTheRunnerAnswers) {
    WithARunner managed;
    NotifySocket& notify = managed.notify;
    const fs::path& runnerSocket = managed.runnerSocket;
    const pid_t daemon = managed.Start();
    ASSERT_GT(daemon, 0);
    const std::string waiting = notify.Until("STATUS=waiting for the runner");
    EXPECT_NE(waiting.find("STATUS=waiting for the runner at " + runnerSocket.string() +
                           ": the runner cannot be reached: no such file or directory"),
              std::string::npos)
        << waiting;
    EXPECT_EQ(waiting.find("READY=1"), std::string::npos) << waiting;

    // A runner of the test's own that answers the daemon's question.
    UniqueFd runner(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, runnerSocket.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(runner.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(runner.get(), 4), 0);
    std::thread answer([&] {
        const UniqueFd peer(::accept4(runner.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char buf[256];
        const ssize_t n = ::recv(peer.get(), buf, sizeof buf, 0);
        const std::string asked(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string reply = asked == "{\"op\":\"ping\"}\n" ? "{\"ready\":true}\n" : "";
        ::send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    const std::string ready = notify.Until("READY=1");
    answer.join();
    EXPECT_NE(ready.find("READY=1\nSTATUS=Serving on "), std::string::npos) << ready;
    EXPECT_EQ(ready.find("Serving without the runner"), std::string::npos) << ready;
    EXPECT_EQ(stopAndWait(daemon), 0);
}

// A runner that never comes does not hold the start forever: after a few seconds the daemon is
// ready without it and says why.
TEST(ServiceManager, ReadyWithoutARunnerThatNeverAnswers) {
    WithARunner managed;
    NotifySocket& notify = managed.notify;
    const fs::path& runnerSocket = managed.runnerSocket;
    const auto began = std::chrono::steady_clock::now();
    const pid_t daemon = managed.Start();
    ASSERT_GT(daemon, 0);
    const std::string ready = notify.Until("READY=1", 20s);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
    EXPECT_NE(ready.find("READY=1\nSTATUS=Serving without the runner at " + runnerSocket.string() +
                         ": the runner cannot be reached: no such file or directory"),
              std::string::npos)
        << ready;
    // It served meanwhile.
    EXPECT_EQ(getStatusLine(managed.port, "/web/"), "HTTP/1.1 200 OK");
    EXPECT_EQ(stopAndWait(daemon), 0);
}

// A stop ends every event stream at once with a last event that tells the client to come back,
// instead of waiting for streams to notice the close; the stop is then a clean one.
TEST(ServiceManager, AStopEndsEveryEventStreamAtOnceWithAReconnectEvent) {
    Server server;
    std::string token = ReadFile(server.dir() / "installer.token");
    token.pop_back();
    std::vector<UniqueFd> streams;
    for (int i = 0; i < 100; ++i) {
        streams.emplace_back(server.Connect());
        const std::string req =
            "GET /runs HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
            "Authorization: Bearer " +
            token + "\r\n\r\n";
        ::send(streams.back().get(), req.data(), req.size(), MSG_NOSIGNAL);
    }
    // Each stream has its head before the stop.
    for (const auto& s : streams) {
        const timeval tv{10, 0};
        ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        ASSERT_GT(::recv(s.get(), buf, sizeof buf, 0), 0);
    }
    ::kill(server.pid(), SIGTERM);
    EXPECT_EQ(server.WaitExit(), 0);
    EXPECT_TRUE(server.WaitForLog("|                      main | Stopped \n")) << server.Stdout();
    for (const auto& s : streams) {
        std::string rest;
        char buf[4096];
        for (ssize_t n; (n = ::recv(s.get(), buf, sizeof buf, 0)) > 0;) {
            rest.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_NE(rest.find("retry: 1000\nevent: reconnect\ndata: {}\n\n"), std::string::npos)
            << rest;
    }
}

}  // namespace
}  // namespace e2e
