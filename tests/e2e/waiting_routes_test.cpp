// Requests that wait for the runner or a keeper (an action, a cancel, the start of a background
// run) do not hold up those that do not: their routes are declared as waiting, and the HTTP pool
// replaces the threads they hold.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"
#include "platform/sys/fd.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::UniqueFd;

// A runner of the test's own at path: it starts the first runs it is asked for, as far as the
// daemon can tell (each run's output held, a keeper named), and from then on takes every question
// and never answers it.
class SilentRunner {
  public:
    SilentRunner(const fs::path& path, fs::path outputDir, std::size_t starts)
        : outputDir_(std::move(outputDir)),
          starts_(starts),
          listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_.get(), 64) != 0) {
            ADD_FAILURE() << "the test's runner cannot listen at " << path;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentRunner() {
        stop_ = true;
        thread_.join();
    }
    SilentRunner(const SilentRunner&) = delete;
    SilentRunner& operator=(const SilentRunner&) = delete;

    // Questions taken and left unanswered.
    std::size_t Unanswered() const {
        const std::lock_guard lock(mutex_);
        return held_.size();
    }

  private:
    void serve() {
        // Bounded, whatever the test does.
        const auto end = std::chrono::steady_clock::now() + Scaled(120s);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) continue;
            if (outputs_.size() < starts_) {
                start(peer.get());
                continue;
            }
            const std::lock_guard lock(mutex_);
            held_.push_back(std::move(peer));
        }
    }

    // Answers a start as a runner whose keeper holds the run's output.
    void start(int peer) {
        const timeval tv{5, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        char buf[4096];
        for (ssize_t n;
             line.find('\n') == std::string::npos && (n = ::recv(peer, buf, sizeof buf, 0)) > 0;) {
            line.append(buf, static_cast<std::size_t>(n));
        }
        const Json request = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
        if (!request.is_object() || request.value("op", "") != "start") return;
        const fs::path out = outputDir_ / (request.value("id", "") + ".out");
        UniqueFd output(::open(out.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!output || ::flock(output.get(), LOCK_EX) != 0) return;
        outputs_.push_back(std::move(output));
        const std::string answer = Json{{"keeper", ::getpid()}}.dump() + "\n";
        ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    const fs::path outputDir_;
    const std::size_t starts_;
    UniqueFd listener_;
    std::vector<UniqueFd> outputs_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    std::vector<UniqueFd> held_;
    std::thread thread_;
};

// A request sent on a connection of its own, its reply not yet read.
UniqueFd sendRequest(const Server& server, const std::string& method, const std::string& target,
                     const std::string& token) {
    UniqueFd fd(server.Connect());
    const std::string bytes = method + " " + target +
                              " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (fd) ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
}

// Whether any of a reply has arrived on fd.
bool answered(const UniqueFd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// More waiting requests than the pool has threads to begin with (one a core, at least two), each
// of which would hold its thread for as long as the runner keeps silent (15 s) if its route were
// not declared as waiting: a plain list of the runs and a static file are answered all the same,
// while every one of them still waits.
TEST(WaitingRoutes, CheapRequestsAreAnsweredWhileCancelsAndAStartWaitForASilentRunner) {
    ServerOptions options;
    options.args = {"-runner", "{dir}/runner.sock"};
    Server server(options);
    std::string token = ReadFile(server.dir() / "installer.token");
    if (!token.empty() && token.back() == '\n') token.pop_back();
    const auto installer = [&](const std::string& action) {
        return sendRequest(server, "GET", "/installer?action=" + action + "&token=" + token, token);
    };
    // A cancel for each run, each run its own: cancels of one run race for its cancel note.
    const std::size_t cancels = std::max(2U, std::thread::hardware_concurrency()) + 2;
    SilentRunner runner(server.dir() / "runner.sock", server.dir() / "installer.runs.d", cancels);

    // Runs the runner started, which the cancels are about; their requests wait for their ends.
    std::vector<UniqueFd> actions;
    for (std::size_t i = 0; i < cancels; ++i) actions.push_back(installer("status"));
    std::vector<std::string> ids;
    ASSERT_TRUE(WaitUntil([&] {
        const Json list = Json::parse(server.Get("/runs", {"Authorization: Bearer " + token}).body,
                                      nullptr, false);
        if (!list.is_object() || !list.contains("runs")) return false;
        ids.clear();
        for (const auto& run : list["runs"]) {
            if (run.value("state", "") == "running" && run.value("keeper_pid", 0) > 0) {
                ids.push_back(run.value("id", ""));
            }
        }
        return ids.size() == cancels;
    })) << server.Stdout();

    std::vector<UniqueFd> waiting;
    for (const auto& id : ids) {
        waiting.push_back(sendRequest(server, "POST", "/runs/" + id + "/cancel", token));
    }
    // A background run's start asks the runner to start its keeper.
    waiting.push_back(installer("downloadImage"));
    // Every one of them is in its handler, waiting for the runner.
    EXPECT_TRUE(WaitUntil([&] { return runner.Unanswered() == waiting.size(); }))
        << runner.Unanswered() << " of " << waiting.size() << " asked the runner";

    const struct {
        const char* target;
        const char* expect;
    } cheap[] = {
        {"/runs", "\"runs\""},
        {"/web/app.js", "console.log('app');"},
    };
    for (const auto& c : cheap) {
        SCOPED_TRACE(c.target);
        const UniqueFd fd = sendRequest(server, "GET", c.target, token);
        const Received got =
            ReceiveUntilEnd(fd.get(), std::chrono::steady_clock::now() + Scaled(10s));
        const HttpResponse reply = ParseResponse(got.bytes);
        EXPECT_TRUE(got.ended);
        EXPECT_EQ(reply.status, 200) << got.bytes;
        EXPECT_NE(reply.body.find(c.expect), std::string::npos) << reply.body;
    }
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        EXPECT_FALSE(answered(waiting[i])) << "waiting request " << i << " was answered first";
    }
    for (const auto& fd : actions) EXPECT_FALSE(answered(fd));
}

}  // namespace
}  // namespace e2e
