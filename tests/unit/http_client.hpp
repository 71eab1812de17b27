/*
 * Drives a server over a real loopback socket. A test connects a Client, passes raw request bytes
 * to Send, and collects what comes back with ReadUntil or ReadToClose, which add to one buffer
 * kept for the life of the Client. That text then goes to parseReplies, which cuts it into Reply
 * values. Socket failures are reported through return values and flags, not exceptions, so tests
 * have to check them.
 */
#pragma once

// A client for the server's tests that sends bytes verbatim, so that nothing normalises what the
// server judges, and a parser of the replies it reads.

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/fd.hpp"

namespace testclient {

using namespace std::chrono_literals;
using platform::UniqueFd;

class Client {
  public:
    // A failed connect only leaves connected() false. Any family other than AF_INET is connected
    // to the IPv6 loopback address.
    explicit Client(unsigned short port, int family = AF_INET) {
        fd_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            a.sin6_addr = in6addr_loopback;
            connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        }
    }

    bool connected() const { return connected_; }

    // Bytes arrived and not read yet.
    int Queued() const {
        int n = 0;
        ::ioctl(fd_.get(), FIONREAD, &n);
        return n;
    }

    void SetSendBuffer(int bytes) {
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    // Bounds how long a send may block when the server stops reading; Send then returns false
    // instead of hanging the test.
    void SetSendTimeout(std::chrono::seconds timeout) {
        const timeval tv{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    // This is the port the server sees as its peer's, so a test can match a connection to what the
    // server reports. The storage type has room for either address family.
    unsigned short LocalPort() const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        return a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    }

    // Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
    // connection into an error, where SIGPIPE would end the test process. After false, some of the
    // bytes may already have gone out.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until the server closes the connection, or until done(received) holds, or until
    // the timeout passes.
    template <class Done>
    std::string ReadUntil(Done done, std::chrono::milliseconds timeout = 10s) {
        // One deadline covers the whole call, so a server that trickles bytes cannot extend it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        // done sees everything received so far, earlier calls included, and is asked before any
        // read. To wait for a second reply it must therefore look past the first, or it holds at
        // once.
        while (!done(received_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_.get(), POLLIN, 0};
            // A timeout leaves closed_ unset, which is how a test tells a silent server from one
            // that hung up.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            // Zero is an orderly close and a negative result an error such as a reset; both count
            // as closed.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return received_;
    }

    // Also returns on timeout, so check closed() before taking the text as complete.
    std::string ReadToClose(std::chrono::milliseconds timeout = 10s) {
        return ReadUntil([](const std::string&) { return false; }, timeout);
    }

    // Whether the server closed the connection (seen by a read).
    bool closed() const { return closed_; }
    // Does not change closed(), which speaks of the server's end alone.
    void Close() { fd_.reset(); }

  private:
    UniqueFd fd_;
    bool connected_ = false;
    bool closed_ = false;
    std::string received_;
};

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    // The name must be given in lower case. A missing header and an empty one both read as empty;
    // Has tells them apart.
    std::string Header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

// Splits consecutive replies; a reply to HEAD (flagged in bodiless) has no body whatever its
// Content-Length says. Stops at the first incomplete reply.
inline std::vector<Reply> parseReplies(std::string_view raw, std::vector<bool> bodiless = {}) {
    std::vector<Reply> out;
    while (!raw.empty()) {
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string_view::npos || raw.substr(0, 9).substr(0, 5) != "HTTP/") break;
        Reply reply;
        // In "HTTP/1.1 200 OK" the version and its space fill the first nine characters, so the
        // code starts at index 9.
        reply.status = std::atoi(std::string(raw.substr(9, 3)).c_str());
        std::string_view head = raw.substr(0, end);
        // Drops the status line; if no header follows it, nothing is left and the loop below is
        // skipped.
        head.remove_prefix(std::min(head.size(), head.find("\r\n") == std::string_view::npos
                                                     ? head.size()
                                                     : head.find("\r\n") + 2));
        while (!head.empty()) {
            auto eol = head.find("\r\n");
            const std::string_view line = head.substr(0, eol);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string name(line.substr(0, colon));
                for (auto& ch : name)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                // A repeated header keeps only its last value.
                reply.headers[name] = std::string(value);
            }
            head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
        }
        raw.remove_prefix(end + 4);
        std::size_t length = 0;
        // The flag is looked up by the number of replies already cut: {false, true} marks the
        // second one. Replies past the end of the vector count as having a body.
        const bool no_body = out.size() < bodiless.size() && bodiless[out.size()];
        // 1xx, 204 and 304 replies end at their headers, even if a 304 states a length. Without a
        // Content-Length the body is left empty.
        if (!no_body && reply.status >= 200 && reply.status != 204 && reply.status != 304 &&
            reply.Has("content-length")) {
            length = std::stoul(reply.Header("content-length"));
        }
        // The reply is not stored yet, so one with a partial body is left out and the result holds
        // whole replies only.
        if (raw.size() < length) break;
        reply.body = std::string(raw.substr(0, length));
        raw.remove_prefix(length);
        out.push_back(std::move(reply));
    }
    return out;
}

}  // namespace testclient
