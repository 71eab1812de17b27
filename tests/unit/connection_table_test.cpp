#include "platform/http/connection_table.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/server.hpp"
#include "platform/sys/blocking.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Request;
using platform::ResponseWriter;
using testclient::Client;
using testclient::parseReplies;
using testsupport::WaitUntil;

const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A field of /proc/self/status, such as "Threads".
long statusField(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    }
    return -1;
}

long openDescriptors() {
    long n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// Whether the server has read everything the client sent on its connection: nothing waits in
// the client's send queue or in the server's receive queue. A connection the server has closed
// has nothing left to read either.
bool serverTookAll(unsigned short server_port, const Client& c) {
    const auto portOf = [](const std::string& address) {
        return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
    };
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        const auto colon = queues.find(':');
        const bool clientEnd = portOf(local) == c.LocalPort() && portOf(remote) == server_port;
        const bool serverEnd = portOf(local) == server_port && portOf(remote) == c.LocalPort();
        if (clientEnd && std::stoul(queues.substr(0, colon), nullptr, 16) != 0) return false;
        if (serverEnd && std::stoul(queues.substr(colon + 1), nullptr, 16) != 0) return false;
    }
    return true;
}

// The coarse clock's time, which the server stamps connections with.
std::chrono::nanoseconds coarseNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Connections are aged by when the server last stamped what they did. Once it has read all that
// the client sent and every connection waits for its client again (or is being answered), that
// stamp is made; once the clock has moved on, whatever the next client does is stamped later.
// So the order of arrival is the order of age, however slowly the server's threads run.
void tookUpInOrder(const platform::HttpServer& server, unsigned short server_port,
                   const Client& c) {
    EXPECT_TRUE(
        WaitUntil([&] { return serverTookAll(server_port, c) && server.ConnectionsQuiet(); }));
    const auto stamped = coarseNow();
    EXPECT_TRUE(WaitUntil([&] { return coarseNow() > stamped; }, 1s));
}

// Whether the server has closed the client's connection: it reads as ended within a short while.
bool closedByServer(Client& c) {
    c.ReadUntil([](const std::string&) { return false; }, 300ms);
    return c.closed();
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";

// A server on loopback with the options a test gives; requests marked "X-Hold: 1" are answered
// only once the test lets them go, as a script that runs for long would be. What the server's
// threads use outlives the test, since they may still be closing its connections.
class LimitsTest : public ::testing::Test {
  protected:
    struct Shared {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
        int held = 0;
        std::string log;
    };

    void Start(platform::ServerOptions options) {
        shared_ = std::make_shared<Shared>();
        options.error_log = [s = shared_](std::string_view text) {
            const std::lock_guard lock(s->mutex);
            s->log += text;
        };
        server_ = std::make_unique<platform::HttpServer>(
            [s = shared_](ResponseWriter& w, Request& r) {
                if (r.path == "/big") {
                    // More than the socket buffers on both sides take.
                    w.Write(std::string(32 << 20, 'b'));
                    return;
                }
                if (r.msg["X-Hold"] == "1") {
                    // As a script run does, it lets another thread serve others meanwhile.
                    const platform::BlockingScope waiting;
                    std::unique_lock lock(s->mutex);
                    ++s->held;
                    s->released.wait_for(lock, 20s, [&] { return s->release; });
                }
                w.Write("ok " + std::to_string(r.msg.body().size()));
            },
            options);
        port_ = server_->Listen("127.0.0.1:0");
        serving_ = std::thread([s = server_.get()] { s->Serve(); });
    }

    void Stop() {
        if (!server_) return;
        {
            const std::lock_guard lock(shared_->mutex);
            shared_->release = true;
        }
        shared_->released.notify_all();
        server_->Close();
        serving_.join();
        server_.reset();
    }
    void TearDown() override { Stop(); }

    // A client whose request is being answered, and stays so until the server stops.
    std::unique_ptr<Client> Busy() {
        auto c = std::make_unique<Client>(port_);
        c->Send("GET /hold HTTP/1.1\r\nHost: t\r\nX-Hold: 1\r\n\r\n");
        EXPECT_TRUE(WaitUntil([&] {
            const std::lock_guard lock(shared_->mutex);
            return shared_->held > 0;
        }));
        return c;
    }

    // Whether a fresh client gets its answer.
    bool FreshIsAnswered() {
        Client fresh(port_);
        fresh.Send("GET /fresh HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        const auto replies = parseReplies(fresh.ReadToClose(10s));
        return replies.size() == 1 && replies[0].status == 200;
    }

    std::string log() {
        const std::lock_guard lock(shared_->mutex);
        return shared_->log;
    }

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<platform::HttpServer> server_;
    unsigned short port_ = 0;
    std::thread serving_;
};

TEST_F(LimitsTest, IdleConnectionsHoldNoThread) {
    Start({});
    ASSERT_TRUE(FreshIsAnswered());
    const long threads = statusField("Threads");
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        idle.back()->Send(kGet);
        ASSERT_EQ(parseReplies(idle.back()->ReadUntil([](const std::string& s) {
                      return !parseReplies(s).empty();
                  })).size(),
                  1u);
    }
    // And as many that have not sent a byte yet, and as many half-way through a request.
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Client>(port_));
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        idle.back()->Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf");
    }
    ASSERT_TRUE(FreshIsAnswered());
    // A busy moment may start threads, which end once they have had nothing to do a while.
    EXPECT_TRUE(WaitUntil([&] { return statusField("Threads") <= threads + 4; }))
        << statusField("Threads") << " threads, " << threads << " before";
}

// With the ceiling reached, a fresh client gets in: the one that yields is the oldest idle
// connection, else the one stalled longest mid-request, never one being answered; and the log
// says so once.
TEST_F(LimitsTest, CeilingOfConnectionsClosesIdleThenStalledButNeverBusy) {
    enum Kind { kIdle, kHead, kBody, kWrite };
    struct Case {
        const char* name;
        std::vector<Kind> open;  // in the order they were opened, after the busy one
        std::size_t closed;      // the index of the one that must yield
    };
    constexpr std::size_t kNone = ~std::size_t{0};
    const Case cases[] = {
        {"idle ones", {kIdle, kIdle, kIdle}, 0},
        {"idle before stalled", {kHead, kBody, kIdle, kIdle}, 2},
        {"stalled heads", {kHead, kHead, kHead}, 0},
        {"stalled bodies", {kBody, kBody}, 0},
        {"replies nobody reads", {kWrite, kWrite}, 0},
        {"idle before a reply nobody reads", {kWrite, kIdle}, 1},
        {"none that may yield", {}, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stop();
        platform::ServerOptions options;
        options.max_connections = c.open.size() + 1;
        Start(options);

        auto busy = Busy();
        std::vector<std::unique_ptr<Client>> clients;
        for (const Kind kind : c.open) {
            clients.push_back(std::make_unique<Client>(port_));
            Client& client = *clients.back();
            if (kind == kIdle) {
                client.Send(kGet);
                client.ReadUntil([](const std::string& s) { return !parseReplies(s).empty(); });
            } else if (kind == kHead) {
                client.Send("GET /x HTTP/1.1\r\nHost: t\r\n");
            } else if (kind == kWrite) {
                client.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
                // Until the buffers on both sides are full and the reply waits for its client.
                int queued = -1;
                ASSERT_TRUE(WaitUntil([&] {
                    const int now = client.Queued();
                    return std::exchange(queued, now) == now && now > 0;
                }));
            } else {
                client.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc");
            }
            tookUpInOrder(*server_, port_, client);
        }

        ASSERT_TRUE(FreshIsAnswered());
        for (std::size_t i = 0; i < clients.size(); ++i) {
            EXPECT_EQ(closedByServer(*clients[i]), i == c.closed) << "client " << i;
        }
        EXPECT_FALSE(closedByServer(*busy));
        const std::string told = log();
        EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), c.closed == kNone ? 0 : 1) << told;
        if (c.closed != kNone) {
            EXPECT_NE(told.find("closed 1 idle or stalled"), std::string::npos) << told;
        }
        // What a monitor reads: the one that yielded is counted; of those left, all but the busy
        // one wait for their client.
        const std::size_t left = clients.size() + 1 - (c.closed == kNone ? 0 : 1);
        platform::ConnectionTable::Counts counts;
        EXPECT_TRUE(WaitUntil([&] {
            counts = server_->Connections();
            return counts.open == left;
        })) << counts.open;
        EXPECT_EQ(counts.waiting, left - 1);
        EXPECT_EQ(counts.reclaimed, c.closed == kNone ? 0u : 1u);
    }
}

// Many clients hold stalled bodies, more than the budget takes: a fresh body is still read and
// answered, because the stalled ones yield their room.
TEST_F(LimitsTest, StalledBodiesCannotPinTheBudget) {
    platform::ServerOptions options;
    options.max_buffered_body_bytes = 4 << 20;
    Start(options);

    const std::string head = "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                             std::to_string(platform::kMaxBodyBytes) + "\r\n\r\n";
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(std::make_unique<Client>(port_));
        stalled.back()->SetSendTimeout(1s);
        stalled.back()->Send(head + std::string(2 << 20, 'a'));
    }
    // Longer than a body may stall while another waits.
    std::this_thread::sleep_for(platform::ConnectionTable::kBodyStall + 200ms);

    Client fresh(port_);
    fresh.SetSendTimeout(20s);
    const std::size_t size = 3 << 20;
    std::thread sender([&] {
        fresh.Send("POST /fresh HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) +
                   "\r\n\r\n" + std::string(size, 'f'));
    });
    const auto replies = parseReplies(
        fresh.ReadUntil([](const std::string& s) { return !parseReplies(s).empty(); }, 20s));
    sender.join();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].body, "ok " + std::to_string(size));
}

// A body being answered keeps its room, and never yields it; bodies waiting for room meanwhile
// whose clients leave free their connection without waiting for room.
TEST_F(LimitsTest, WaitersWhoseClientLeftLeaveNothingBehind) {
    platform::ServerOptions options;
    options.max_buffered_body_bytes = 4 << 20;
    Start(options);
    ASSERT_TRUE(FreshIsAnswered());
    const long descriptors = openDescriptors();

    // All of the budget.
    const std::size_t size = options.max_buffered_body_bytes;
    Client busy(port_);
    busy.SetSendTimeout(20s);
    ASSERT_TRUE(busy.Send("POST /hold HTTP/1.1\r\nHost: t\r\nX-Hold: 1\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n" + std::string(size, 'b')));
    ASSERT_TRUE(WaitUntil([&] {
        const std::lock_guard lock(shared_->mutex);
        return shared_->held > 0;
    }));

    const std::string head =
        "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(2 << 20) + "\r\n\r\n";
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(std::make_unique<Client>(port_));
        // More than a small body, few enough for the socket to take: the leaving client's end of
        // the connection then reaches the server at once.
        ASSERT_TRUE(waiting.back()->Send(head + std::string(96 << 10, 'w')));
    }
    // Long enough for all of them to stand still, and for the busy body to be a candidate if
    // it were one.
    std::this_thread::sleep_for(platform::ConnectionTable::kBodyStall + 200ms);
    EXPECT_FALSE(closedByServer(busy));

    waiting.clear();
    // The busy connection is the one left, with its client's end.
    EXPECT_TRUE(WaitUntil([&] { return openDescriptors() <= descriptors + 2; }))
        << openDescriptors() << " descriptors open, " << descriptors << " before";
}

// Heads that never end hold no more than their budget together: the oldest yield, and a fresh
// request is answered.
TEST_F(LimitsTest, UnfinishedHeadsShareTheirBudget) {
    platform::ServerOptions options;
    options.max_pending_head_bytes = 2 << 20;
    Start(options);
    const std::string piece =
        "GET /x HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(256 << 10, 'h');
    std::vector<std::unique_ptr<Client>> heads;
    for (int i = 0; i < 16; ++i) {
        heads.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(heads.back()->Send(piece));
        tookUpInOrder(*server_, port_, *heads.back());
    }
    ASSERT_TRUE(FreshIsAnswered());
    std::size_t open = 0;
    for (auto& h : heads) open += closedByServer(*h) ? 0 : 1;
    // Each open one holds at least its 256 KiB.
    EXPECT_LE(open * (256 << 10), options.max_pending_head_bytes);
    EXPECT_TRUE(closedByServer(*heads.front()));
    EXPECT_FALSE(closedByServer(*heads.back()));
}

}  // namespace
