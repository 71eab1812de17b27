// The root runner: it takes run requests from the daemon's user alone, and from them only the
// words of an action, and starts their keepers in the product's folder.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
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

TEST_F(Runner, SocketIsTheDaemonUsersAloneAndExitFilesRootsAlone) {
    struct stat st {};
    ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, nobody_->pw_uid);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat((runner_->dir() / "installer.exits.d").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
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

// Root writes the output only into a plain file of the daemon's, never through a link.
TEST_F(Runner, OutputPathThatIsALinkIsRefused) {
    const fs::path target = runner_->dir() / "elsewhere";
    WriteFile(target, "kept\n");
    fs::create_symlink(target, Out());
    const std::string reply = ask(socket_, request("{\"word\":\"status\"}"));
    EXPECT_EQ(reply.rfind("{\"error\":", 0), 0u) << reply;
    EXPECT_EQ(ReadFile(target), "kept\n");
    EXPECT_FALSE(Ran());
}

}  // namespace
}  // namespace e2e
