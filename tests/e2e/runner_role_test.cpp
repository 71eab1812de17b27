// The root runner: it takes run requests from the daemon's user alone, and from them only the
// words of an action, and starts their keepers in the product's folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/task_limit.hpp"
#include "platform/sys/fd.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

constexpr const char* kId = "1a27c2a612824412";

// Sends line to the socket at path and reads the answer until the runner closes.
std::string ask(const fs::path& path, const std::string& line) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "no connect";
    ::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    const timeval tv{15, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string request(const std::string& words) {
    return std::string("{\"op\":\"start\",\"id\":\"") + kId + "\",\"words\":[" + words + "]}\n";
}

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the runner's peer check needs root";
        nobody_ = ::getpwnam("nobody");
        ASSERT_NE(nobody_, nullptr);
        ServerOptions options;
        options.wait_listen = false;
        options.args = {"-runner-listen", "{dir}/runner.sock", "-runner-user", "nobody"};
        runner_ = std::make_unique<Server>(options);
        socket_ = runner_->dir() / "runner.sock";
        ASSERT_TRUE(runner_->WaitForLog("Runner | Listening on")) << runner_->Stderr();
        fs::create_directories(runner_->dir() / "installer.runs.d");
    }

    // Asks as the daemon's user, as the daemon does.
    std::string AskAsNobody(const std::string& line) const {
        ::chmod(runner_->dir().c_str(), 0711);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
        UniqueFd said(fds[0]);
        UniqueFd tell(fds[1]);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(nobody_->pw_gid) != 0 || ::setuid(nobody_->pw_uid) != 0) ::_exit(3);
            const std::string reply = ask(socket_, line);
            ::_exit(::write(tell.get(), reply.data(), reply.size()) < 0 ? 4 : 0);
        }
        tell.reset();
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = ::read(said.get(), buf, sizeof buf)) > 0;) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return reply;
    }

    bool Ran() const { return fs::exists(runner_->dir() / "calls.log"); }
    fs::path Out() const {
        return runner_->dir() / "installer.runs.d" / (std::string(kId) + ".out");
    }
    fs::path Exit() const {
        return runner_->dir() / "installer.exits.d" / (std::string(kId) + ".exit");
    }

    const passwd* nobody_ = nullptr;
    std::unique_ptr<Server> runner_;
    fs::path socket_;
};

TEST_F(Runner, SocketIsTheDaemonUsersAloneAndExitFilesRootsToWrite) {
    struct stat st {};
    ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, nobody_->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat((runner_->dir() / "installer.exits.d").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, nobody_->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 02750u);
}

// The file modes keep others out; the peer's credentials are checked all the same.
TEST_F(Runner, PeerOfAnotherUserIsRefusedAndNothingRuns) {
    ::chmod(runner_->dir().c_str(), 0711);
    ::chmod(socket_.c_str(), 0666);
    WriteFile(Out(), "");
    const pid_t child = ::fork();
    if (child == 0) {
        // uid 1 is neither root nor the daemon's user.
        if (::setgid(1) != 0 || ::setuid(1) != 0) ::_exit(3);
        ::_exit(ask(socket_, request("{\"word\":\"status\"}")).empty() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(runner_->WaitForLog("Refused a peer of user 1 "));
    EXPECT_FALSE(Ran());
    EXPECT_FALSE(fs::exists(Exit()));
}

TEST_F(Runner, MalformedRequestsGetAnErrorAndNothingRuns) {
    WriteFile(Out(), "");
    for (const std::string& line :
         {std::string("status\n"), request("{\"word\":\"status; id\"}"),
          request("{\"value\":\"status\"}"), request(""),
          std::string("{\"op\":\"start\",\"id\":\"../../x\",\"words\":[{\"word\":\"status\"}]}\n"),
          std::string("{\"op\":\"start\",\"id\":\"") + kId +
              "\",\"words\":[{\"word\":\"status\"}]"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(ask(socket_, line).rfind("{\"error\":", 0), 0u);
    }
    EXPECT_TRUE(runner_->WaitForLog("Runner | Refused a request"));
    EXPECT_FALSE(Ran());
}

TEST_F(Runner, ValidRequestIsKeptInTheProductFolderAndEndsInRootsFolder) {
    WriteFile(Out(), "");
    const std::string reply =
        ask(socket_, request("{\"word\":\"install\"},{\"value\":\"a b'; id\"}"));
    ASSERT_EQ(reply.rfind("{\"keeper\":", 0), 0u) << reply;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(Exit()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(Exit()));
    EXPECT_EQ(ReadFile(runner_->dir() / "calls.log"), "install\na b'; id\n--\n");
    EXPECT_EQ(ReadFile(runner_->dir() / "env.log"), "ON\n");
    EXPECT_NE(ReadFile(Out()).find("out install"), std::string::npos);
}

// A cancel reaches only a keeper this runner started for that very run.
TEST_F(Runner, CancelOfARunItDidNotStartIsRefused) {
    for (const std::string& line : {std::string("{\"op\":\"cancel\",\"id\":\"") + kId + "\"}\n",
                                    std::string("{\"op\":\"cancel\",\"id\":\"1\"}\n")}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(ask(socket_, line).rfind("{\"error\":", 0), 0u);
    }
}

// Root writes the output only into a plain file of the peer's user, reached without a link:
// whatever the daemon's user puts at the output's place, a file of root's stays as it was.
TEST_F(Runner, OutputTrapsOfTheDaemonsUserAreRefused) {
    const fs::path runs = runner_->dir() / "installer.runs.d";
    const fs::path rootDir = runner_->dir() / "roots";
    const fs::path rootFile = rootDir / (std::string(kId) + ".out");
    struct Trap {
        const char* name;
        std::function<void()> lay;
    };
    const Trap traps[] = {
        {"a link to a file of root's", [&] { fs::create_symlink(rootFile, Out()); }},
        {"a file of root's named like an output", [&] { WriteFile(Out(), "kept\n"); }},
        {"a second name of a file of root's", [&] { fs::create_hard_link(rootFile, Out()); }},
        {"the outputs folder a link to root's",
         [&] {
             fs::remove(runs);
             fs::create_directory_symlink(rootDir, runs);
         }},
    };
    for (const Trap& trap : traps) {
        SCOPED_TRACE(trap.name);
        fs::remove_all(rootDir);
        fs::create_directories(rootDir);
        WriteFile(rootFile, "kept\n");
        fs::remove_all(runs);
        fs::create_directories(runs);
        ASSERT_EQ(::chown(runs.c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
        trap.lay();
        const std::string reply = AskAsNobody(request("{\"word\":\"status\"}"));
        EXPECT_EQ(reply.rfind("{\"error\":", 0), 0u) << reply;
        EXPECT_EQ(ReadFile(rootFile), "kept\n");
        if (fs::is_regular_file(Out()) && !fs::is_symlink(Out())) {
            EXPECT_EQ(ReadFile(Out()), "kept\n");
        }
        EXPECT_FALSE(Ran());
    }
    // The same request with the output as that user makes it is taken.
    fs::remove_all(runs);
    fs::create_directories(runs);
    WriteFile(Out(), "");
    for (const fs::path& p : {runs, Out()}) {
        ASSERT_EQ(::chown(p.c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
    }
    const std::string taken = AskAsNobody(request("{\"word\":\"status\"}"));
    EXPECT_EQ(taken.rfind("{\"keeper\":", 0), 0u) << taken;
}

// An upgrade (or a reinstall) replaces the executable while a run goes on: the runner started
// from the new file still finds the keeper that the old one runs, and cancels the run.
TEST_F(Runner, ARunStartedBeforeAnUpgradeIsCancelledAfterIt) {
    WriteFile(Out(), "");
    fs::create_directories(runner_->dir() / "behave");
    WriteFile(runner_->dir() / "behave" / "downloadImage.sh",
              "echo started > started\nfor i in $(seq 1200); do sleep 0.05; done\n");
    const std::string started = ask(socket_, request("{\"word\":\"downloadImage\"}"));
    ASSERT_EQ(started.rfind("{\"keeper\":", 0), 0u) << started;
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(runner_->dir() / "started"); }));
    const fs::path exe = runner_->dir() / "installer-server";
    fs::copy_file(exe, exe.string() + ".new");
    fs::rename(exe.string() + ".new", exe);
    runner_->Kill();
    ServerOptions again;
    again.wait_listen = false;
    again.reuse_dir = runner_->dir();
    again.args = {"-runner-listen", "{dir}/runner.sock", "-runner-user", "nobody"};
    Server upgraded(again);
    ASSERT_TRUE(upgraded.WaitForLog("Runner | Listening on")) << upgraded.Stderr();
    const std::string cancelled =
        ask(socket_, std::string("{\"op\":\"cancel\",\"id\":\"") + kId + "\"}\n");
    EXPECT_EQ(cancelled, "{\"cancelled\":true}\n");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Exit()); }, 20s));
    EXPECT_NE(ReadFile(Exit()).find("\"stopped\":\"cancelled\""), std::string::npos)
        << ReadFile(Exit());
}

// At a full task limit the runner serves its peers with the threads it has: a run it cannot
// start gets an error, idle peers cost it nothing it lacks, and it stays up to serve once the
// limit is lifted.
TEST_F(Runner, AtAFullTaskLimitRequestsGetErrorsAndTheRunnerStaysUp) {
    WriteFile(Out(), "");
    {
        const TaskLimit limit(runner_->pid());
        if (!limit.Holds()) GTEST_SKIP() << "no pids control group can be made here";
        std::vector<UniqueFd> idle;
        for (int i = 0; i < 40; ++i) {
            idle.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
            ::connect(idle.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        idle.clear();
        const std::string refused = ask(socket_, request("{\"word\":\"status\"}"));
        EXPECT_EQ(refused.rfind("{\"error\":", 0), 0u) << refused;
        EXPECT_EQ(::kill(runner_->pid(), 0), 0);
    }
    const std::string reply = ask(socket_, request("{\"word\":\"status\"}"));
    EXPECT_EQ(reply.rfind("{\"keeper\":", 0), 0u) << reply;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// An exits folder that the daemon's user can change (inside its own state folder) would let it
// forge runs' ends and have root write or give away files through links it swaps in: the runner
// refuses to start, says which option to set, and touches nothing, however the folder is swapped
// while it starts.
TEST(PrivilegeSeparation, ExitsFolderTheDaemonsUserCanChangeIsRefusedAtStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the runner for another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ServerOptions options;
    options.wait_listen = false;
    options.args = {"-runner-listen", "{dir}/runner.sock", "-runner-user",
                    "nobody",         "-state-dir",        "{dir}/state"};
    options.prepare = [&](const fs::path& dir) {
        fs::create_directories(dir / "state");
        ASSERT_EQ(::chown((dir / "state").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        fs::create_directories(dir / "secret");
        ::chmod((dir / "secret").c_str(), 0700);
    };
    Server first(options);
    EXPECT_EQ(first.WaitExit(), 78);
    EXPECT_NE(first.Stderr().find("-runner-exits"), std::string::npos) << first.Stderr();
    const fs::path dir = first.dir();
    const fs::path exits = dir / "state" / "installer.exits.d";
    EXPECT_FALSE(fs::exists(exits));

    // The daemon's user swaps its folder for a link to a folder of root's, again and again.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; i < 2000000 && !stop; ++i) {
            std::error_code ec;
            fs::create_directory(exits, ec);
            fs::remove(exits, ec);
            fs::create_directory_symlink(dir / "secret", exits, ec);
            fs::remove(exits, ec);
        }
    });
    ServerOptions again = options;
    again.reuse_dir = dir;
    again.prepare = nullptr;
    for (int start = 0; start < 20; ++start) {
        Server runner(again);
        EXPECT_EQ(runner.WaitExit(), 78) << runner.Stderr();
    }
    stop = true;
    swapper.join();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The daemon started as another user through setpriv, its output appended to log, ended by its
// pid. It listens on a loopback port of its own: a port that another process took before the
// daemon could bind it is given up for another, and the daemon is ready once it listens there
// itself, so that nothing else ever answers in its place.
class AsUser {
  public:
    // argv(port) is the command line that listens on port.
    AsUser(const std::function<std::vector<std::string>(int port)>& argv, const fs::path& log) {
        constexpr int kTries = 5;
        for (int attempt = 1; attempt <= kTries; ++attempt) {
            port_ = FreePort();
            const auto before = fs::exists(log) ? fs::file_size(log) : 0;
            spawn(argv(port_), log);
            if (pid_ <= 0) return;
            const auto deadline = std::chrono::steady_clock::now() + Scaled(20s);
            while (std::chrono::steady_clock::now() < deadline) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                if (OwnsListeningPort(pid_, port_)) return;
                std::this_thread::sleep_for(10ms);
            }
            if (pid_ > 0) return;  // not listening in time: the test's checks say so
            const std::string said = ReadFile(log).substr(before);
            if (said.find("address already in use") == std::string::npos) return;
        }
    }
    ~AsUser() { Stop(); }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }

  private:
    void spawn(const std::vector<std::string>& argv, const fs::path& log) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        if (::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

// The daemon of dir as user, without any capability, on 127.0.0.1:port, its state in dir/state
// and its runs through the runner at dir/runner.sock, with more options after those.
std::vector<std::string> daemonAs(const passwd& user, const fs::path& dir, int port,
                                  const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::to_string(user.pw_uid),
                                     "--regid=" + std::to_string(user.pw_gid),
                                     "--clear-groups",
                                     "--inh-caps=-all",
                                     "--bounding-set=-all",
                                     "--no-new-privs",
                                     (dir / "installer-server").string(),
                                     "-port",
                                     std::to_string(port),
                                     "-listen",
                                     "127.0.0.1",
                                     "-state-dir",
                                     (dir / "state").string(),
                                     "-runner",
                                     (dir / "runner.sock").string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

std::string statusField(pid_t pid, const std::string& name) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find("\n" + name + ":");
    if (at == std::string::npos) return {};
    const auto begin = text.find_first_not_of(" \t", at + name.size() + 2);
    return text.substr(begin, text.find('\n', begin) - begin);
}

// One request to the daemon on 127.0.0.1:port, retried while it does not answer yet.
HttpResponse httpTo(int port, const std::string& method, const std::string& target,
                    const std::string& header) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string raw;
    while (raw.empty() && std::chrono::steady_clock::now() < deadline) {
        const int fd = connectLoopback(port);
        if (fd < 0) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        const std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + header +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        const timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            raw.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    return ParseResponse(raw);
}

// Relative socket paths are the start folder's in both roles, however -product-dir moves the
// working directory: the daemon finds the runner that was started beside it.
TEST(PrivilegeSeparation, RelativeSocketPathsAreTheStartFoldersNotTheProducts) {
    if (::geteuid() != 0) GTEST_SKIP() << "the runner's peer check needs root";
    ServerOptions options;
    options.wait_listen = false;
    options.args = {"-runner-listen", "runner.sock",  "-runner-user",
                    "nobody",         "-product-dir", "product"};
    options.prepare = [](const fs::path& dir) {
        fs::create_directories(dir / "product");
        fs::copy_file(dir / "service.sh", dir / "product" / "service.sh");
    };
    Server runner(options);
    ASSERT_TRUE(runner.WaitForLog("Runner | Listening on")) << runner.Stderr();
    const fs::path dir = runner.dir();
    EXPECT_TRUE(fs::is_socket(dir / "runner.sock"));

    // Root may use the runner too; the daemon starts in the folder, as the runner did.
    AsUser daemon(
        [&](int port) -> std::vector<std::string> {
            return {"/bin/sh", "-c",
                    "cd '" + dir.string() + "' && exec ./installer-server -port " +
                        std::to_string(port) +
                        " -listen 127.0.0.1 -runner runner.sock -product-dir product"};
        },
        dir / "daemon.log");
    ASSERT_GT(daemon.pid(), 0) << ReadFile(dir / "daemon.log");
    const std::string token = ReadFile(dir / "installer.token").substr(0, 64);
    const HttpResponse status =
        httpTo(daemon.port(), "GET", "/installer?token=" + token + "&action=status", "X-A: 1");
    EXPECT_EQ(status.body, "{\"code\":100000,\"message\":[\"out status\",\"second line\"]}\n")
        << ReadFile(dir / "daemon.log");
}

// The runner as root, the daemon as an unprivileged user that starts nothing itself: the actions
// reply as before and the script runs as root.
TEST(PrivilegeSeparation, DaemonWithoutPrivilegesRunsTheScriptAsRootThroughTheRunner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ServerOptions options;
    options.wait_listen = false;
    options.script =
        "#!/usr/bin/env bash\n"
        "printf '%s\\n' \"$@\" -- >> calls.log\n"
        "id -u >> uid.log\n"
        "case \"$1\" in\n"
        "downloadImage) echo pulled; for i in $(seq 600); do [ -e release ] && break; "
        "sleep 0.05; done; echo done ;;\n"
        "*) echo \"out $1\"; echo \"second line\" ;;\n"
        "esac\n";
    // The exit files in a folder of their own, outside the daemon's, as the units have them.
    options.args = {"-runner-listen", "{dir}/runner.sock", "-runner-user",  "nobody",
                    "-state-dir",     "{dir}/state",       "-runner-exits", "{dir}/exits"};
    options.prepare = [&](const fs::path& dir) {
        fs::create_directories(dir / "state");
        ASSERT_EQ(::chown((dir / "state").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ::chmod(dir.c_str(), 0755);
    };
    Server runner(options);
    ASSERT_TRUE(runner.WaitForLog("Runner | Listening on")) << runner.Stderr();
    const fs::path dir = runner.dir();

    const auto daemonArgv = [&](int port) {
        return daemonAs(*nobody, dir, port, {"-runner-exits", (dir / "exits").string()});
    };
    auto daemon = std::make_unique<AsUser>(daemonArgv, dir / "daemon.log");
    ASSERT_GT(daemon->pid(), 0) << ReadFile(dir / "daemon.log");
    const auto call = [&](const std::string& query) {
        // Made before the daemon listens.
        const fs::path tokenFile = dir / "state" / "installer.token";
        EXPECT_TRUE(WaitUntil([&] { return fs::exists(tokenFile); }, 20s));
        const std::string token = ReadFile(tokenFile).substr(0, 64);
        return httpTo(daemon->port(), "GET", "/installer?token=" + token + "&" + query, "X-A: 1");
    };

    const HttpResponse status = call("action=status");
    EXPECT_EQ(status.body, "{\"code\":100000,\"message\":[\"out status\",\"second line\"]}\n")
        << ReadFile(dir / "daemon.log");
    EXPECT_EQ(ReadFile(dir / "uid.log"), "0\n");
    // The daemon holds no capability and runs as its own user.
    EXPECT_EQ(statusField(daemon->pid(), "CapEff"), "0000000000000000");
    EXPECT_EQ(statusField(daemon->pid(), "Uid").substr(0, std::to_string(nobody->pw_uid).size()),
              std::to_string(nobody->pw_uid));

    // A background run outlives a restart of the daemon and then of the runner.
    const HttpResponse started = call("action=downloadImage");
    const std::string id = started.Header("x-run-id");
    ASSERT_FALSE(id.empty()) << started.raw;
    daemon.reset();
    daemon = std::make_unique<AsUser>(daemonArgv, dir / "daemon.log");
    EXPECT_EQ(call("action=downloadImage").body.find("\"code\":100001"), 1u);
    runner.Kill();
    ServerOptions again = options;
    again.reuse_dir = dir;
    again.prepare = nullptr;
    Server runner2(again);
    ASSERT_TRUE(runner2.WaitForLog("Runner | Listening on"));
    WriteFile(dir / "release", "");
    std::string record;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        record = ReadFile(dir / "state" / "installer.runs");
        if (record.find("\"id\":\"" + id + "\"") != std::string::npos &&
            record.find("\"state\":\"succeeded\"", record.rfind("\"id\":\"" + id + "\"")) !=
                std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    const auto at = record.rfind("\"id\":\"" + id + "\"");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(record.find("\"state\":\"succeeded\"", at), std::string::npos) << record;
    EXPECT_EQ(ReadFile(dir / "state" / "installer.runs.d" / (id + ".out")), "pulled\ndone\n");
    // The ends were recorded in the folder both were given, none in the daemon's.
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "exits").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 02750u);
    EXPECT_FALSE(fs::exists(dir / "state" / "installer.exits.d"));
}

// With privileges separated, the unprivileged daemon has the root runner stop a run: the keeper,
// root's, ends the script and the child it left, and the time limit goes with the request.
TEST(PrivilegeSeparation, CancelAndTimeLimitGoThroughTheRunner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ServerOptions options;
    options.wait_listen = false;
    options.script =
        "#!/usr/bin/env bash\n"
        "case \"$1\" in\n"
        "downloadImage) sleep 300 & echo $! > child.pid; echo started > started; "
        "for i in $(seq 1200); do sleep 0.05; done ;;\n"
        "status) trap '' TERM; for i in $(seq 1200); do sleep 0.05; done ;;\n"
        "esac\n";
    options.args = {"-runner-listen", "{dir}/runner.sock", "-runner-user",  "nobody",
                    "-state-dir",     "{dir}/state",       "-runner-exits", "{dir}/exits"};
    options.prepare = [&](const fs::path& dir) {
        fs::create_directories(dir / "state");
        ASSERT_EQ(::chown((dir / "state").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ::chmod(dir.c_str(), 0755);
    };
    Server runner(options);
    ASSERT_TRUE(runner.WaitForLog("Runner | Listening on")) << runner.Stderr();
    const fs::path dir = runner.dir();
    AsUser daemon(
        [&](int port) {
            return daemonAs(*nobody, dir, port,
                            {"-run-timeout", "status=500ms", "-kill-grace", "300ms",
                             "-runner-exits", (dir / "exits").string()});
        },
        dir / "daemon.log");
    ASSERT_GT(daemon.pid(), 0) << ReadFile(dir / "daemon.log");
    const int port = daemon.port();
    std::string token;
    ASSERT_TRUE(WaitUntil([&] {
        token = ReadFile(dir / "state" / "installer.token").substr(0, 64);
        return token.size() == 64;
    }));
    const std::string bearer = "Authorization: Bearer " + token;
    const auto record = [&](const std::string& id) {
        return nlohmann::json::parse(httpTo(port, "GET", "/runs/" + id, bearer).body, nullptr,
                                     false);
    };
    const auto ended = [&](const std::string& id) {
        nlohmann::json r;
        EXPECT_TRUE(WaitUntil(
            [&] {
                r = record(id);
                return r.is_object() && r.value("state", "running") != "running";
            },
            20s, 50ms))
            << r.dump() << ReadFile(dir / "daemon.log");
        return r;
    };

    const HttpResponse started =
        httpTo(port, "GET", "/installer?token=" + token + "&action=downloadImage", "X-A: 1");
    const std::string id = started.Header("x-run-id");
    ASSERT_FALSE(id.empty()) << started.raw;
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir / "started").empty(); }));
    const pid_t child = std::stoi(ReadFile(dir / "child.pid"));
    const HttpResponse cancelled = httpTo(port, "POST", "/runs/" + id + "/cancel", bearer);
    EXPECT_EQ(cancelled.status, 202) << cancelled.raw << ReadFile(dir / "daemon.log");
    const nlohmann::json r = ended(id);
    EXPECT_EQ(r["state"], "cancelled") << r.dump();
    EXPECT_EQ(r["signal"], "terminated");
    EXPECT_EQ(r["reason"], "cancelled by 127.0.0.1");
    EXPECT_TRUE(WaitUntil([&] {
        const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
    EXPECT_TRUE(runner.WaitForLog("Runner | Run " + id + " asked to stop"));

    // A runner started again finds the keeper that its predecessor started for the run.
    fs::remove(dir / "started");
    std::string again;
    ASSERT_TRUE(WaitUntil([&] {
        again = httpTo(port, "GET", "/installer?token=" + token + "&action=downloadImage", "X-A: 1")
                    .Header("x-run-id");
        return !again.empty();
    }));
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir / "started").empty(); }));
    runner.Kill();
    ServerOptions restarted = options;
    restarted.reuse_dir = dir;
    restarted.prepare = nullptr;
    Server runner2(restarted);
    ASSERT_TRUE(runner2.WaitForLog("Runner | Listening on"));
    const HttpResponse cancelledAgain = httpTo(port, "POST", "/runs/" + again + "/cancel", bearer);
    EXPECT_EQ(cancelledAgain.status, 202) << cancelledAgain.raw;
    EXPECT_EQ(ended(again)["state"], "cancelled");

    // The synchronous run ignores SIGTERM: the keeper kills it after the grace.
    const HttpResponse status =
        httpTo(port, "GET", "/installer?token=" + token + "&action=status", "X-A: 1");
    EXPECT_NE(status.body.find("\"code\":100010"), std::string::npos) << status.raw;
    const nlohmann::json s = ended(status.Header("x-run-id"));
    EXPECT_EQ(s["state"], "timed_out") << s.dump();
    EXPECT_EQ(s["signal"], "killed");
    EXPECT_EQ(s["time_limit_ms"], 500);
}

}  // namespace
}  // namespace e2e
