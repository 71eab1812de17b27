// Clients that wait (for a reply they do not read, on a run's event stream) cost the daemon no
// thread and little memory, however many there are, while others are served.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "e2e/endpoint_fixture.hpp"
#include "platform/sys/fd.hpp"

namespace e2e {
namespace {

using platform::UniqueFd;

constexpr long kMib = 1024;  // in KiB, as /proc gives sizes

// A client that sends its request and never reads: its receive window stays small, so that the
// daemon soon cannot send more.
UniqueFd nonReader(const Server& server, const std::string& request) {
    UniqueFd fd(server.Connect());
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// Reads what arrives on fd into raw until pred holds on all of it, the peer ends, or the deadline.
void readUntil(int fd, std::string& raw, const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + Scaled(30s);
    char buf[65536];
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        raw.append(buf, static_cast<std::size_t>(n));
    }
}

class WaitingClients : public EndpointTest {
  protected:
    long Threads() const { return server_->StatusKib("Threads"); }

    // The run that a background action started, followed until it has written its output.
    std::string StartBigRun() {
        // 20 MB of output at once, then the run waits to be let go.
        Behave("downloadImage", 0,
               "head -c 20000000 /dev/zero | tr '\\0' x | fold -w 99\n"
               "for i in $(seq 1200); do [ -e release ] && break; sleep 0.05; done\n");
        const Reply r = Maintenance("action=downloadImage");
        EXPECT_EQ(r.code, 100000);
        const std::string id = r.http.Header("x-run-id");
        const auto deadline = std::chrono::steady_clock::now() + e2e::Scaled(60s);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto record = nlohmann::json::parse(
                server_->Get("/runs/" + id, {"Authorization: Bearer " + token_}).body, nullptr,
                false);
            if (record.is_object() && record.value("bytes", 0ULL) >= 20000000ULL) break;
            std::this_thread::sleep_for(50ms);
        }
        return id;
    }
};

TEST_F(WaitingClients, NonReadersAndFollowersHoldNoThreadAndLittleMemory) {
    WriteFile(server_->dir() / "dist" / "web" / "big.bin", std::string(4 << 20, 'b'));
    const std::string id = StartBigRun();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(server_->Get("/web/").status, 200);
    const long threads = Threads();
    const long rss = server_->StatusKib("VmRSS");

    std::vector<UniqueFd> waiting;
    const std::string file = "GET /web/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 200; ++i) waiting.push_back(nonReader(*server_, file + file + file));
    const std::string follow = "GET /runs/" + id +
                               "/output HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
                               "Authorization: Bearer " +
                               token_ + "\r\n\r\n";
    for (int i = 0; i < 20; ++i) waiting.push_back(nonReader(*server_, follow));

    // Others are served meanwhile, a script run included.
    EXPECT_EQ(server_->Get("/web/").status, 200);
    EXPECT_EQ(Maintenance("action=status").code, 100000);
    EXPECT_LE(Threads(), threads + 2) << threads << " threads before";
    if (kPlainBuild) {
        // Each follower holds about a piece of the output, not the 20 MB.
        EXPECT_LT(server_->StatusKib("VmRSS") - rss, 40 * kMib);
    }
    WriteFile(server_->dir() / "release", "");
}

TEST_F(WaitingClients, FollowerThatReadsGetsEveryLineInOrderAfterWaiting) {
    Behave("downloadImage", 0,
           "for i in $(seq 1 50); do echo line $i; done\n"
           "for i in $(seq 1200); do [ -e release ] && break; sleep 0.05; done\n"
           "for i in $(seq 51 60); do echo line $i; done\n");
    const Reply r = Maintenance("action=downloadImage");
    const std::string id = r.http.Header("x-run-id");
    const platform::UniqueFd conn(server_->Connect());
    const int fd = conn.get();
    ASSERT_GE(fd, 0);
    const std::string request = "GET /runs/" + id +
                                "/output HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
                                "Authorization: Bearer " +
                                token_ + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    // The follower has had every line so far: from here on it waits for the run.
    readUntil(fd, raw, [&] { return raw.find("data: line 50\n\n") != std::string::npos; });
    ASSERT_NE(raw.find("data: line 50\n\n"), std::string::npos) << raw.substr(0, 2000);
    Release();
    readUntil(fd, raw, [] { return false; });
    std::string expected;
    for (int i = 1; i <= 60; ++i) {
        expected += "id: " + std::to_string(i - 1) + "\ndata: line " + std::to_string(i) + "\n\n";
    }
    EXPECT_NE(raw.find(expected), std::string::npos) << raw.substr(0, 2000);
    EXPECT_NE(raw.find("event: end\n"), std::string::npos);
    EXPECT_NE(raw.find("X-Accel-Buffering: no"), std::string::npos);
}

// A follower that leaves while its stream waits for the run is closed then, not once the run
// writes again: whether it ends its side or closes, its connection and descriptor are gone
// while the run still waits.
TEST_F(WaitingClients, FollowerThatLeavesWhileTheRunWaitsIsClosedAtOnce) {
    Behave("downloadImage", 0, std::string("echo first\n") + kUntilReleased);
    const std::string id = Maintenance("action=downloadImage").http.Header("x-run-id");
    ASSERT_FALSE(id.empty());
    const std::string follow = "GET /runs/" + id +
                               "/output HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n"
                               "Authorization: Bearer " +
                               token_ + "\r\n\r\n";
    for (const bool closes : {false, true}) {
        SCOPED_TRACE(closes ? "closes" : "ends its side");
        const std::size_t before = server_->OpenDescriptors();
        UniqueFd fd(server_->Connect());
        ASSERT_TRUE(fd);
        ASSERT_EQ(::send(fd.get(), follow.data(), follow.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(follow.size()));
        std::string raw;
        readUntil(fd.get(), raw, [&] { return raw.find("data: first\n\n") != std::string::npos; });
        ASSERT_NE(raw.find("data: first\n\n"), std::string::npos) << raw;
        if (closes) {
            fd.reset();
            EXPECT_TRUE(WaitUntil([&] { return server_->OpenDescriptors() <= before; }, 5s))
                << server_->OpenDescriptors() << " descriptors open, " << before << " before";
        } else {
            ::shutdown(fd.get(), SHUT_WR);
            EXPECT_TRUE(
                ReceiveUntilEnd(fd.get(), std::chrono::steady_clock::now() + Scaled(5s)).ended);
        }
    }
    Release();
}

// What systemd's stop sends: the reply of a script that is running still reaches its client.
TEST_F(WaitingClients, StopLetsARunningRequestFinishItsReply) {
    Behave("status", 0,
           "for i in $(seq 1200); do [ -e release ] && break; sleep 0.05; done\necho finished\n");
    auto reply = std::async(std::launch::async, [&] { return Maintenance("action=status"); });
    ASSERT_TRUE(WaitForCall({"status"}));
    ::kill(server_->pid(), SIGTERM);
    ASSERT_TRUE(server_->WaitForLog("Stopping on TERM"));
    // No new connection is served once it stops.
    EXPECT_EQ(server_->Get("/web/").status, 0);
    WriteFile(server_->dir() / "release", "");
    const Reply r = reply.get();
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message, (std::vector<std::string>{"finished"}));
    EXPECT_EQ(server_->WaitExit(15s), 0);
}

}  // namespace
}  // namespace e2e
