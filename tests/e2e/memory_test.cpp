// What a client can make the daemon hold, read from /proc as the daemon's resident size.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/limits.hpp"
#include "platform/sys/fd.hpp"

namespace {

using e2e::kPlainBuild;
using e2e::Server;
using platform::UniqueFd;
using namespace std::chrono_literals;

// Lets limits be written in MiB and compared directly with StatusKib: 8 * kMib is 8192 KiB.
constexpr long kMib = 1024;  // in KiB, as /proc gives sizes

// send may accept only part of the bytes, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a connection closed by the daemon into a false result instead of a SIGPIPE
// that would end the test program.
bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Also true when the peer has closed or the socket has failed, since poll reports those too; the
// recv that follows then tells which. A timeout of 0 ms only looks and does not wait.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Reads until the reply's header and Content-Length bytes of body are in, or the server closes.
std::string readReply(int fd, std::chrono::milliseconds timeout = 10s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + e2e::Scaled(timeout);
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const auto reply = e2e::ParseResponse(got);
            const auto length = reply.Header("content-length");
            // The 4 skips the blank line that ends the header: with the header ending at offset
            // 100 and a length of 20, the reply is whole at 124 bytes. Without a Content-Length,
            // reading goes on until the server closes or the deadline passes.
            if (!length.empty() && got.size() >= end + 4 + std::stoul(length)) break;
        }
        // Waiting in short slices lets the loop look at its deadline again even when nothing
        // arrives.
        if (!readable(fd, 100ms)) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(MemoryBounds, EndlessChunkLineIsRefusedAtTheReadBufferCeiling) {
    Server server;
    // VmHWM is the peak resident size, so a buffer that grew and was freed before the second
    // reading still counts.
    const long before = server.StatusKib("VmHWM");
    UniqueFd fd(server.Connect());
    ASSERT_TRUE(fd);
    ASSERT_TRUE(sendAll(fd.get(),
                        "POST /installer HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n1"));
    // A chunk size that never ends, sent until the daemon answers or 32 MiB have gone.
    const std::string zeros(64 << 10, '0');
    std::size_t sent = 0;
    // Stops as soon as the daemon has answered or a send fails; otherwise 512 pieces of 64 KiB
    // make up the 32 MiB.
    while (sent < (32u << 20) && !readable(fd.get(), 0ms) && sendAll(fd.get(), zeros)) {
        sent += zeros.size();
    }
    const auto reply = e2e::ParseResponse(readReply(fd.get(), 5s));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.Header("connection"), "close");
    if (kPlainBuild) {
        EXPECT_LT(server.StatusKib("VmHWM") - before, 8 * kMib);
    }
}

TEST(MemoryBounds, IdleConnectionsKeepNothingOfTheirBigRequests) {
    if (!kPlainBuild) GTEST_SKIP() << "resident sizes of a sanitizer build";
    Server server;
    std::string fill;
    for (int i = 0; i < 15; ++i)
        fill += "X-Fill-" + std::to_string(i) + ": " + std::string(60000, 'a') + "\r\n";
    const std::string request = "GET /web/app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fill + "\r\n";
    // VmRSS is the present size, not the peak: a request may use memory while it is served, but
    // must not leave it held afterwards.
    const long idle = server.StatusKib("VmRSS");
    std::vector<UniqueFd> open;
    for (int i = 0; i < 32; ++i) {
        UniqueFd fd(server.Connect());
        ASSERT_TRUE(fd);
        ASSERT_TRUE(sendAll(fd.get(), request));
        ASSERT_EQ(e2e::ParseResponse(readReply(fd.get())).status, 200);
        // Keeps the connection open past this round; closing it would let its buffers go and leave
        // nothing to measure.
        open.push_back(std::move(fd));
    }
    // 32 requests of 900 KB each: kept buffers would show as tens of MiB.
    EXPECT_LT(server.StatusKib("VmRSS") - idle, 8 * kMib);
}

TEST(MemoryBounds, UnreadMultipartRepliesAreSentFromTheFile) {
    Server server;
    const auto path = server.dir() / "dist" / "web" / "big.bin";
    {
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
        ASSERT_EQ(::ftruncate(file.get(), 64 << 20), 0);  // sparse: costs no disk
    }
    const long before = server.StatusKib("VmHWM");
    std::vector<UniqueFd> unread;
    for (int i = 0; i < 4; ++i) {
        UniqueFd fd(server.Connect());
        ASSERT_TRUE(fd);
        // Two ranges in one request ask for a multipart reply. The first ends at 32 MiB less one
        // byte and the second runs to the end, so each reply carries all 64 MiB; four of them
        // built in memory would far exceed the limit below.
        ASSERT_TRUE(sendAll(fd.get(),
                            "GET /web/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Range: bytes=0-33554431,33554432-\r\n\r\n"));
        unread.push_back(std::move(fd));
    }
    // Once a reply has begun, whatever the daemon holds for it is held.
    for (const auto& fd : unread) {
        ASSERT_TRUE(readable(fd.get(), 10s));
        char head[12];
        // MSG_PEEK leaves the bytes in the socket and MSG_WAITALL waits for all 12, the length of
        // "HTTP/1.1 206". The rest is never read, so the daemon stays in the middle of sending.
        ASSERT_EQ(::recv(fd.get(), head, sizeof head, MSG_PEEK | MSG_WAITALL), 12);
        EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 206");
    }
    if (kPlainBuild) {
        EXPECT_LT(server.StatusKib("VmHWM") - before, 32 * kMib);
    }
}

TEST(MemoryBounds, FormOfMillionsOfPairsCostsLittleMoreThanItsBody) {
    Server server;
    std::string form;
    form.reserve(platform::kMaxBodyBytes);
    char pair[16];
    // Each pair is 9 bytes, as in "000001=x&", so the form stops less than one pair short of the
    // largest body allowed. Names repeat after a million, which keeps the number at six digits and
    // the pair within its buffer.
    for (int i = 0; form.size() + 9 <= platform::kMaxBodyBytes; ++i) {
        std::snprintf(pair, sizeof pair, "%06d=x&", i % 1000000);
        form += pair;
    }
    const long before = server.StatusKib("VmHWM");
    const auto reply = server.Request("POST", "/installer",
                                      {"Content-Type: application/x-www-form-urlencoded"}, form);
    // Parsed whole for the token, which it lacks.
    EXPECT_EQ(reply.status, 403);
    if (kPlainBuild) {
        // Dividing by 1024 turns bytes into the KiB that StatusKib reports. Three times the body
        // leaves room for the body itself and some working space, but not for a separate string
        // object for each tiny pair.
        EXPECT_LT(server.StatusKib("VmHWM") - before,
                  static_cast<long>(3 * platform::kMaxBodyBytes / 1024));
    }
}

}  // namespace
