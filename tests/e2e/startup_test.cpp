/*
 * Runs the daemon with various options and surroundings and checks its start-up: the log lines,
 * the port it takes, the exit status and message when it cannot listen, and that it serves
 * afterwards. Most checks go through the harness's Server, while the IPv6 and fixed port tests
 * open sockets of their own. Tests wait for a log line, a listening port or an exit before they
 * judge the output, since the daemon runs as a separate process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace {

using e2e::Server;
using e2e::ServerOptions;
using namespace std::chrono_literals;

// The line of standard output that holds needle, line feed included; empty if none does.
std::string lineWith(const std::string& out, const std::string& needle) {
    // In "a\nbc\n" the needle "c" is at 3, the line feed before it at 1 and the one after it at 4,
    // so the result is the three characters from 2, "bc\n".
    const auto at = out.find(needle);
    if (at == std::string::npos) return {};
    const auto begin = out.rfind('\n', at);
    const auto start = begin == std::string::npos ? 0 : begin + 1;
    return out.substr(start, out.find('\n', at) + 1 - start);
}

TEST(Startup, LogsTheListenAddressThenServes) {
    Server server;
    const std::string address = "0.0.0.0:" + std::to_string(server.port());
    ASSERT_TRUE(server.WaitForLog("Server Listen " + address));
    const std::string line = lineWith(server.Stdout(), "Server Listen ");
    // The whole line must match, including the padding that aligns the level and the name, and the
    // space before the line feed.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(Installer \| \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \|    INFO \|)"
                         R"(                      main \| Server Listen 0\.0\.0\.0:)" +
                         std::to_string(server.port()) + " \n")))
        << line;
    EXPECT_EQ(server.Get("/nothing").status, 404);
    EXPECT_EQ(server.Stderr(), "");
}

// Started by hand without -product-dir where there is no control script, the daemon says once
// where it looked, after the start-up lines, and serves as before; with the script, nothing more.
TEST(Startup, WithoutAControlScriptOneLineSaysWhereItLooked) {
    // The script is removed before the daemon starts, because the check is made at start-up.
    Server without(ServerOptions{.prepare = [](const std::filesystem::path& dir) {
        std::filesystem::remove(dir / "service.sh");
    }});
    const std::string want =
        "|   ERROR |                      main | No executable service.sh in " +
        without.dir().string() +
        ": every action will fail; start the daemon in the product's folder "
        "or give -product-dir \n";
    ASSERT_TRUE(without.WaitForLog(want)) << without.Stdout();
    // If the listen line were missing, its position would be npos, the largest value, and this
    // would fail too.
    EXPECT_LT(without.Stdout().find("Server Listen "), without.Stdout().find(want));
    EXPECT_EQ(without.Get("/web/").status, 200);

    Server with;
    EXPECT_EQ(with.Get("/web/").status, 200);
    EXPECT_EQ(with.Stdout().find("service.sh"), std::string::npos) << with.Stdout();
}

// Every log write fails with a broken pipe from the first line on; the daemon goes on serving.
TEST(Startup, ClosedStandardOutputNeverEndsTheDaemon) {
    Server server(ServerOptions{.stdout_reader_gone = true});
    const e2e::HttpResponse first = server.Get("/firstinstaller?action=status");
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("\"code\":100000"), std::string::npos) << first.body;
    EXPECT_EQ(server.Get("/web/").status, 200);
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(server.pid(), 0), 0);
}

TEST(Startup, PortThatCannotBeListenedOnEndsTheProcessWithStatus2) {
    Server holder;
    const std::string taken = std::to_string(holder.port());
    struct Case {
        std::vector<std::string> args;
        // Compared as a prefix, because the system's or parser's reason may follow. The case of
        // the taken port spells out the whole line.
        std::string want_stderr_start;
    };
    const Case cases[] = {
        {{"-port", "abc"}, "panic: listen tcp 0.0.0.0:abc: "},
        {{"-port=70000"}, "panic: listen tcp 0.0.0.0:70000: "},
        {{"-port", "1:2"}, "panic: listen tcp 0.0.0.0:1:2: "},
        {{"-port", taken},
         "panic: listen tcp 0.0.0.0:" + taken + ": bind: address already in use\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        ServerOptions options;
        options.args = c.args;
        Server server(options);
        EXPECT_EQ(server.WaitExit(), 2);
        const std::string err = server.Stderr();
        EXPECT_EQ(err.substr(0, c.want_stderr_start.size()), c.want_stderr_start) << err;
        // The first line feed must be the last character, so the message is exactly one line.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    // The one that holds the port is not disturbed.
    EXPECT_EQ(holder.Get("/nothing").status, 404);
}

// Tries to bind the port on all IPv4 addresses, since the zeroed address means any. SO_REUSEADDR
// keeps connections left in TIME_WAIT from making the port look taken. The answer holds just for
// that moment, as the socket is closed again.
bool portIsFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

TEST(Startup, WithoutOptionsListensOnPort38881) {
    if (!portIsFree(38881)) GTEST_SKIP() << "port 38881 is taken on this host";
    ServerOptions options;
    // Not an option, so it ends them and is ignored; the harness adds no "-port" beside a
    // word with "port" in it.
    options.args = {"no-port-given"};
    options.wait_listen = false;
    Server server(options);
    // A fixed port: another process (such as this suite run beside itself) may take it first.
    int status = -1;
    // Ends as soon as the daemon either listens or exits; status stays -1 while it runs. The
    // listener is looked up by process id, so another program on the port is not mistaken for the
    // daemon.
    ASSERT_TRUE(e2e::WaitUntil([&] {
        if (e2e::OwnsListeningPort(server.pid(), 38881)) return true;
        status = server.WaitExit(0ms);
        return status != -1;
    }));
    if (status != -1 && server.Stderr().find("address already in use") != std::string::npos) {
        GTEST_SKIP() << "port 38881 was taken by another process";
    }
    // An exit for any reason other than the lost race for the port is a real failure.
    ASSERT_EQ(status, -1) << server.Stderr();
    EXPECT_TRUE(server.WaitForLog("Server Listen 0.0.0.0:38881 \n"));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(38881);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

TEST(Startup, WildcardAddressServesIPv6ClientsToo) {
    Server server;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(server.port()));
    a.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    // "Connection: close" makes the server end the connection after the reply, which is what stops
    // the read loop below.
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    // Bounded in both ways, by the number of reads and by five seconds of waiting for each, so a
    // silent server cannot hang the test.
    for (int i = 0; i < 100; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(e2e::ParseResponse(reply).status, 404);
}

}  // namespace
