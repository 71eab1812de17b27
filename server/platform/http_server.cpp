#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/http/date.hpp"
#include "platform/http/header_value.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"
#include "platform/sys_error.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Connections are threads: a small stack lets a thousand idle ones cost little. Sanitizers
// widen every frame, so they get more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStackBytes = 1 << 20;
#else
constexpr std::size_t kConnectionStackBytes = 256 << 10;
#endif

// How long a connection that is closed on an error keeps reading what the client still sends,
// so that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

// glibc's default threshold above which a block gets its own mapping.
constexpr int kMmapThresholdBytes = 128 << 10;

// How much of a file body is handed to the kernel per call.
constexpr std::size_t kFileChunkBytes = 1 << 20;

static_assert(kMaxBodyBytes <= kMaxBufferedBodyBytes, "the largest body must fit the budget");

// Keeps the request bodies that all connections hold in memory within kMaxBufferedBodyBytes.
class BodyBudget {
  public:
    // The room one body holds, given back when it goes.
    class Room {
      public:
        Room() = default;
        Room(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        Room(Room&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Room& operator=(Room&& other) noexcept {
            if (this != &other) {
                Free();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = other.bytes_;
            }
            return *this;
        }
        ~Room() { Free(); }

        explicit operator bool() const { return budget_ != nullptr; }
        void Free() {
            if (budget_) std::exchange(budget_, nullptr)->give(bytes_);
        }

      private:
        BodyBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Waits until bytes more fit. A connection holds at most one room and waits holding none, so
    // whoever holds room can finish.
    Room Take(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return used_ + bytes <= kMaxBufferedBodyBytes; });
        used_ += bytes;
        return Room(this, bytes);
    }

  private:
    void give(std::uint64_t bytes) {
        {
            const std::lock_guard lock(mutex_);
            used_ -= bytes;
        }
        freed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t used_ = 0;
};

// A request body kept in memory up to kMaxBodyBytes; beyond that it is read and thrown away so
// that the next request on the connection still starts where it should. A body past
// kSmallBodyBytes first waits for room in the budget.
struct CappedBody {
    struct value_type {
        BodyBudget* budget = nullptr;
        BodyBudget::Room room;
        std::string data;
        bool too_large = false;
    };

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            ec = {};
            if (length && *length > kMaxBodyBytes) {
                body_.too_large = true;
            } else if (length && *length > kSmallBodyBytes) {
                take(*length);
            } else if (length) {
                body_.data.reserve(static_cast<std::size_t>(*length));
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            const std::size_t n = asio::buffer_size(buffers);
            if (body_.too_large) return n;
            if (body_.data.size() + n > kMaxBodyBytes) {
                body_.too_large = true;
                std::string().swap(body_.data);
                body_.room.Free();
                return n;
            }
            // A body of unknown length that outgrows a small one takes room for the largest.
            if (body_.data.size() + n > kSmallBodyBytes && !body_.room) take(kMaxBodyBytes);
            for (const auto b : beast::buffers_range_ref(buffers)) {
                body_.data.append(static_cast<const char*>(b.data()), b.size());
            }
            return n;
        }

        void finish(beast::error_code& ec) { ec = {}; }

      private:
        void take(std::uint64_t bytes) {
            if (body_.budget) body_.room = body_.budget->Take(bytes);
            body_.data.reserve(static_cast<std::size_t>(bytes));
        }

        value_type& body_;
    };
};

using RequestParser = http::request_parser<CappedBody>;

// A connected blocking socket as Beast's synchronous reads want it. Asio's own socket would
// need an io_context, whose fences ThreadSanitizer builds refuse, for nothing a blocking
// read uses.
class SocketStream {
  public:
    explicit SocketStream(UniqueFd fd) : fd_(std::move(fd)) {}

    int fd() const { return fd_.get(); }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            for (;;) {
                const ssize_t n = ::recv(fd_.get(), b.data(), b.size(), 0);
                if (n > 0) return static_cast<std::size_t>(n);
                if (n == 0) {
                    ec = asio::error::eof;
                    return 0;
                }
                if (errno != EINTR) {
                    ec.assign(errno, beast::system_category());
                    return 0;
                }
            }
        }
        return 0;
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

  private:
    UniqueFd fd_;
};

// A failure to listen, with a text that names the address and the cause.
class ListenError : public std::system_error {
  public:
    ListenError(int err, std::string text)
        : std::system_error(err, std::system_category()), text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

[[noreturn]] void failListen(const std::string& address, int err, const std::string& cause) {
    throw ListenError(err, "listen tcp " + address + ": " + cause);
}

// Splits "host:port", "[v6]:port" and ":port"; the port text is returned unchecked.
std::pair<std::string, std::string> splitHostPort(const std::string& address) {
    const auto fail = [&](const char* why) -> std::pair<std::string, std::string> {
        failListen(address, EINVAL, "address " + address + ": " + why);
    };
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    std::string host;
    std::size_t open_from = 0;
    std::size_t close_from = 0;
    if (!address.empty() && address[0] == '[') {
        const auto end = address.find(']');
        if (end == std::string::npos) return fail("missing ']' in address");
        if (end + 1 == address.size()) return fail("missing port in address");
        if (end + 1 != colon) {
            return fail(address[end + 1] == ':' ? "too many colons in address"
                                                : "missing port in address");
        }
        host = address.substr(1, end - 1);
        open_from = 1;
        close_from = end + 1;
    } else {
        host = address.substr(0, colon);
        if (host.find(':') != std::string::npos) return fail("too many colons in address");
    }
    if (address.find('[', open_from) != std::string::npos) return fail("unexpected '[' in address");
    if (address.find(']', close_from) != std::string::npos)
        return fail("unexpected ']' in address");
    return {host, address.substr(colon + 1)};
}

// A port number from its text: decimal (with the range checked in full, so that a huge number
// is not wrapped into range) or a service name.
unsigned short resolvePort(const std::string& address, const std::string& text) {
    if (text.empty()) return 0;  // any free port
    std::string_view digits = text;
    const bool negative = digits[0] == '-';
    if (digits[0] == '+' || negative) digits.remove_prefix(1);
    const bool decimal =
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (decimal) {
        std::uint64_t n = 0;
        for (char c : digits) {
            n = n * 10 + static_cast<unsigned>(c - '0');
            if (n > 65535) break;
        }
        if (negative && n != 0) failListen(address, EINVAL, "address " + text + ": invalid port");
        if (n > 65535) failListen(address, EINVAL, "address " + text + ": invalid port");
        return static_cast<unsigned short>(n);
    }
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (::getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
        failListen(address, EINVAL, "address tcp/" + text + ": unknown port");
    }
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

struct BindAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    bool wildcard = false;
};

BindAddress resolveHost(const std::string& address, const std::string& host, unsigned short port) {
    BindAddress out;
    if (host.empty() || host == "0.0.0.0" || host == "::") {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(port);
        out.length = sizeof v6;
        out.wildcard = true;
        return out;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
        failListen(address, EINVAL, "lookup " + host + ": no such host");
    }
    // Prefer IPv4, as a name like "localhost" usually means it.
    const addrinfo* pick = list;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    }
    std::memcpy(&out.storage, pick->ai_addr, pick->ai_addrlen);
    out.length = pick->ai_addrlen;
    ::freeaddrinfo(list);
    if (out.storage.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(out.storage).sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6&>(out.storage).sin6_port = htons(port);
    }
    return out;
}

// Binds and listens; errors are returned, not thrown, so that the caller can fall back.
int bindAndListen(const BindAddress& where, UniqueFd& out, const char*& step) {
    step = "socket";
    UniqueFd fd(::socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno;
    const int one = 1;
    const int zero = 0;
    step = "setsockopt";
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return errno;
    if (where.wildcard &&
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
        return errno;
    }
    step = "bind";
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&where.storage), where.length) != 0) {
        return errno;
    }
    step = "listen";
    if (::listen(fd.get(), SOMAXCONN) != 0) return errno;
    out = std::move(fd);
    return 0;
}

// "127.0.0.1:40000", "[::1]:40000"; an IPv4 client of a dual-stack socket shows as IPv4.
std::string formatPeer(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        const std::string port = std::to_string(ntohs(v6.sin6_port));
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + port;
        }
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        std::string host = text;
        char zone[IF_NAMESIZE] = {};
        if (v6.sin6_scope_id != 0 && ::if_indextoname(v6.sin6_scope_id, zone)) {
            host += '%';
            host += zone;
        }
        return "[" + host + "]:" + port;
    }
    return "unknown";
}

// The status a request's framing calls for, or 0 when it is fine. RFC 7230 §3.3.3:
// only a single "chunked" is understood, and a message with both Transfer-Encoding and
// Content-Length may be an attempt at request smuggling.
unsigned checkFraming(const http::fields& fields) {
    const auto te = fields.equal_range(http::field::transfer_encoding);
    if (te.first == te.second) return 0;
    if (std::next(te.first) != te.second ||
        !beast::iequals(TrimSpace(te.first->value()), "chunked")) {
        return 501;
    }
    if (fields.count(http::field::content_length) > 0) return 400;
    return 0;
}

bool sendAll(int fd, const char* data, std::size_t size, int flags = 0) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sends first and then second in as few calls as the socket allows.
bool sendBoth(int fd, std::string_view first, std::string_view second) {
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(second.data()), second.size()}};
    std::size_t at = 0;
    while (at < 2) {
        msghdr msg{};
        msg.msg_iov = iov + at;
        msg.msg_iovlen = 2 - at;
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<std::size_t>(n);
        while (at < 2 && left >= iov[at].iov_len) left -= iov[at++].iov_len;
        if (at < 2) {
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
    }
    return true;
}

// Replies in general words and closes, reading for a while what the client still sends so
// that its unread bytes do not turn the close into a reset that loses the reply.
void replyErrorAndClose(int fd, unsigned status) {
    std::string text = std::to_string(status) + " ";
    text += StatusText(status);
    std::string reply = "HTTP/1.1 " + text +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                        "Content-Length: " +
                        std::to_string(text.size()) + "\r\n\r\n" + text;
    sendAll(fd, reply.data(), reply.size());
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
    char sink[16 << 10];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
    text = TrimSpace(text);
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    // A line break in a value would start a header of the client's choosing.
    for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
}

bool sendFile(int sock, int fd, std::uint64_t from, std::uint64_t length) {
    off_t offset = static_cast<off_t>(from);
    while (length > 0) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, kFileChunkBytes));
        const ssize_t n = ::sendfile(sock, fd, &offset, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // not a file sendfile takes
        if (n <= 0) return false;
        length -= static_cast<std::uint64_t>(n);
    }
    std::string buf;
    while (length > 0) {
        buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, 64 << 10)));
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !sendAll(sock, buf.data(), static_cast<std::size_t>(n))) return false;
        offset += n;
        length -= static_cast<std::uint64_t>(n);
    }
    return true;
}

// Sends a streamed body, cut at the length the reply promised.
class SocketSink : public BodySink {
  public:
    SocketSink(int sock, std::uint64_t length) : sock_(sock), left_(length) {}

    bool Write(std::string_view text) override {
        text =
            text.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), left_)));
        left_ -= text.size();
        // A piece held back for more must not be the last one.
        return sendAll(sock_, text.data(), text.size(), left_ > 0 ? MSG_MORE : 0);
    }
    bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
        length = std::min(length, left_);
        left_ -= length;
        return sendFile(sock_, fd, offset, length);
    }
    // Whether all that was promised has been sent.
    bool Done() const { return left_ == 0; }

  private:
    int sock_;
    std::uint64_t left_;
};

// Sends the handler's reply. Returns whether the connection may carry another request.
bool writeReply(SocketStream& socket, const http::request<http::string_body>& req,
                ResponseWriter& w, bool keep_alive) {
    const unsigned status = w.Status();
    const bool head = req.method() == http::verb::head;
    // RFC 7230 §3.3.3: 1xx, 204 and 304 replies end with their header.
    const bool body_allowed = status >= 200 && status != 204 && status != 304;
    http::fields& fields = w.Header();

    // The reply is complete before it is sent, so its length is always known and no transfer
    // coding is needed.
    fields.erase(http::field::transfer_encoding);
    std::optional<std::uint64_t> declared;
    if (const auto it = fields.find(http::field::content_length); it != fields.end()) {
        declared = parseLength(it->value());
        if (!declared) fields.erase(http::field::content_length);
    }
    if (!body_allowed) {
        fields.erase(http::field::content_length);
        if (status == 304) fields.erase(http::field::content_type);
        declared.reset();
    }

    std::optional<FileBody>& file = w.File();
    std::optional<StreamBody>& stream = w.Stream();
    std::uint64_t body_size = file ? file->length : stream ? stream->length : w.Body().size();
    if (declared && *declared != body_size && body_allowed && !head) {
        // The handler promised a length it did not write: send at most that, and close when
        // short, since the client cannot tell where the reply ends.
        if (body_size < *declared) keep_alive = false;
        body_size = std::min(body_size, *declared);
    }

    if (body_allowed && !file && !stream && !w.Body().empty() &&
        fields.count(http::field::content_type) == 0 &&
        fields[http::field::content_encoding].empty()) {
        fields.set(http::field::content_type, DetectContentType(w.Body()));
    }
    // For HEAD, an empty written body may only mean that the handler wrote nothing.
    if (body_allowed && !declared && (!head || body_size > 0 || file || stream)) {
        fields.set(http::field::content_length, std::to_string(body_size));
    }
    if (fields.count(http::field::date) == 0) {
        fields.set(http::field::date, FormatHttpDate(std::time(nullptr)));
    }
    if (HasToken(fields[http::field::connection], "close")) keep_alive = false;
    if (!keep_alive) {
        fields.erase(http::field::connection);
        if (req.version() >= 11) fields.set(http::field::connection, "close");
    } else if (req.version() < 11 && fields.count(http::field::connection) == 0) {
        fields.set(http::field::connection, "keep-alive");
    }

    std::string head_text = req.version() >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    char code[8];
    std::snprintf(code, sizeof code, "%03u ", status);
    head_text += code;
    const std::string_view reason = StatusText(status);
    head_text += reason.empty() ? "status code " + std::to_string(status) : std::string(reason);
    head_text += "\r\n";
    for (const auto& f : fields) appendHeaderLine(head_text, f.name_string(), f.value());
    head_text += "\r\n";

    const bool send_body = body_allowed && !head && body_size > 0;
    if (send_body && file) {
        // MSG_MORE lets the header leave in one packet with the start of the file.
        return sendAll(socket.fd(), head_text.data(), head_text.size(), MSG_MORE) &&
               sendFile(socket.fd(), file->fd.get(), file->offset, body_size) && keep_alive;
    }
    if (send_body && stream) {
        SocketSink sink(socket.fd(), body_size);
        // A stream that ends short leaves the client waiting for the rest: close.
        return sendAll(socket.fd(), head_text.data(), head_text.size(), MSG_MORE) &&
               stream->write(sink) && sink.Done() && keep_alive;
    }
    const std::string_view body =
        send_body ? std::string_view(w.Body()).substr(0, static_cast<std::size_t>(body_size))
                  : std::string_view();
    return sendBoth(socket.fd(), head_text, body) && keep_alive;
}

void logPanic(const std::string& remote_addr, const std::string& what) {
    std::string text = "http: panic serving " + remote_addr + ": " + what + "\n";
    // The trace is that of the connection after the unwinding, which still shows which
    // server path was running the handler.
    text += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Runs the handler; false when it failed, which ends the connection without a reply.
bool runHandler(const Handler& handler, ResponseWriter& w, Request& r) {
    try {
        handler(w, r);
        if (w.Status() < 100 || w.Status() > 999) {
            throw std::logic_error("invalid WriteHeader code " + std::to_string(w.Status()));
        }
        return true;
    } catch (const std::exception& e) {
        logPanic(r.remote_addr, e.what());
    } catch (...) {
        logPanic(r.remote_addr, "unknown exception");
    }
    return false;
}

// The answer to "OPTIONS *", a question about the server rather than a resource.
void serveOptionsStar(ResponseWriter& w) {
    w.Header().set(http::field::content_length, "0");
    w.WriteHeader(200);
}

}  // namespace

struct HttpServer::Shared {
    Handler handler;
    BodyBudget bodies;
};

namespace {

struct Connection {
    std::shared_ptr<HttpServer::Shared> shared;
    UniqueFd fd;
    std::string remote_addr;
};

// Whether Beast's parser judged the bytes, rather than the connection failing.
bool isParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// What ended the reading of one request.
enum class ReadResult { ok, closed, replied };

ReadResult readRequestOnce(SocketStream& socket, beast::flat_buffer& buffer, RequestParser& parser,
                           Request& r) {
    const int fd = socket.fd();
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream) return ReadResult::closed;
    if (ec == http::error::header_limit) {
        replyErrorAndClose(fd, 431);
        return ReadResult::replied;
    }
    if (ec == http::error::bad_transfer_encoding) {
        // Beast refuses a second Transfer-Encoding, or one after a Content-Length.
        replyErrorAndClose(fd, parser.get().count(http::field::content_length) ? 400 : 501);
        return ReadResult::replied;
    }
    if (ec && isParseError(ec)) {
        replyErrorAndClose(fd, 400);
        return ReadResult::replied;
    }
    if (ec) return ReadResult::closed;

    const auto& header = parser.get();
    if (const unsigned status = checkFraming(header.base()); status != 0) {
        replyErrorAndClose(fd, status);
        return ReadResult::replied;
    }
    // RFC 9112 §3.2: an HTTP/1.1 request carries exactly one Host (CONNECT names its authority
    // in the target); no request may carry two.
    if (const auto hosts = header.count(http::field::host);
        hosts > 1 ||
        (hosts == 0 && header.version() >= 11 && header.method() != http::verb::connect)) {
        replyErrorAndClose(fd, 400);
        return ReadResult::replied;
    }
    // RFC 7231 §5.1.1: the only expectation known is 100-continue.
    if (const auto expect = header[http::field::expect]; !expect.empty()) {
        if (!HasToken(expect, "100-continue")) {
            replyErrorAndClose(fd, 417);
            return ReadResult::replied;
        }
        if (header.version() >= 11 && !parser.is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!sendAll(fd, kContinue.data(), kContinue.size())) return ReadResult::closed;
        }
    }
    auto target = ParseTarget(header.method_string(), header.target());
    if (!target) {
        replyErrorAndClose(fd, 400);
        return ReadResult::replied;
    }
    r.path = std::move(target->path);
    r.raw_path = std::move(target->raw_path);
    r.raw_query = std::move(target->raw_query);

    http::read(socket, buffer, parser, ec);
    // A client that leaves in the middle of its body is gone; one that sends a bad chunk is not.
    if (ec && isParseError(ec) && ec != http::error::partial_message) {
        replyErrorAndClose(fd, 400);
        return ReadResult::replied;
    }
    if (ec) return ReadResult::closed;

    // The body's room stays with the parser, which outlives the request.
    auto& message = parser.get();
    r.body_too_large = message.body().too_large;
    r.msg = http::request<http::string_body>(std::move(message.base()));
    r.msg.body() = std::move(message.body().data);
    return ReadResult::ok;
}

ReadResult readRequest(SocketStream& socket, beast::flat_buffer& buffer, RequestParser& parser,
                       Request& r) {
    try {
        return readRequestOnce(socket, buffer, parser, r);
    } catch (const std::length_error&) {
        // Beast's field store holds no name or value longer than 64 KiB, and says so by
        // throwing; the header may well be within kMaxHeaderBytes.
        replyErrorAndClose(socket.fd(), 431);
        return ReadResult::replied;
    }
}

// Shrinks a read buffer that one request grew, and gives the memory of a request or reply that
// needed big buffers back to the system: glibc keeps what a thread freed in that thread's arena,
// resident for good, unless it is trimmed.
struct ReleaseBigBuffers {
    beast::flat_buffer& buffer;
    bool big = false;

    void Shrink() {
        if (buffer.capacity() <= kReadBufferKeepBytes) return;
        buffer.shrink_to_fit();
        big = true;
    }
    ~ReleaseBigBuffers() {
        Shrink();
        if (big) ::malloc_trim(0);
    }
};

void serveConnection(Connection& c) {
    SocketStream socket(std::move(c.fd));

    beast::flat_buffer buffer(kMaxReadBufferBytes);
    for (;;) {
        // Declared first, so that it runs once the request and its reply are freed.
        ReleaseBigBuffers release{buffer};
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        // The body reader keeps only kMaxBodyBytes. Not boost::none: Beast 1.74 compares a
        // Content-Length against an empty limit as if it were exceeded.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.get().body().budget = &c.shared->bodies;

        Request r;
        r.remote_addr = c.remote_addr;
        if (readRequest(socket, buffer, parser, r) != ReadResult::ok) return;
        // The request has left the buffer: a handler that runs long, or a connection that then
        // idles, should not keep its size.
        release.Shrink();
        release.big |= r.msg.body().capacity() > kReadBufferKeepBytes;

        ResponseWriter w;
        if (r.msg.method() == http::verb::options && r.msg.target() == "*") {
            serveOptionsStar(w);
        } else if (!runHandler(c.shared->handler, w, r)) {
            return;
        }
        release.big |= w.Body().capacity() > kReadBufferKeepBytes ||
                       (w.Stream() && w.Stream()->length > kReadBufferKeepBytes);
        // RFC 9112 §6.1: an HTTP/1.0 message with Transfer-Encoding may have been framed
        // differently by an intermediary; answer it, then close.
        const bool keep_alive =
            r.msg.keep_alive() &&
            !(r.msg.version() < 11 && r.msg.count(http::field::transfer_encoding) > 0);
        if (!writeReply(socket, r.msg, w, keep_alive)) break;
    }
    ::shutdown(socket.fd(), SHUT_WR);
}

void* connectionThread(void* arg) {
    std::unique_ptr<Connection> c(static_cast<Connection*>(arg));
    try {
        serveConnection(*c);
    } catch (...) {
        // Whatever went wrong belongs to this connection alone, which is gone with the socket.
    }
    return nullptr;
}

// Errors of accept that concern one connection or a passing shortage, after which the listener
// is still good.
bool isTemporaryAcceptError(int err) {
    switch (err) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EAGAIN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

void startConnection(const std::shared_ptr<HttpServer::Shared>& shared, UniqueFd fd,
                     const sockaddr_storage& peer) {
    const int one = 1;
    // Replies go out whole, so Nagle's delay would only add latency.
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keep-alive probes find peers that vanished, so that their threads end.
    const int idle = 15;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);

    auto c = std::make_unique<Connection>();
    c->shared = shared;
    c->fd = std::move(fd);
    c->remote_addr = formatPeer(peer);

    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, kConnectionStackBytes);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int err = ::pthread_create(&thread, &attr, connectionThread, c.get());
    ::pthread_attr_destroy(&attr);
    if (err == 0) {
        c.release();  // the thread owns it now
        return;
    }
    const std::string text = "http: cannot start a connection thread: " + ErrnoText(err) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // The connection closes as c goes; the next accept may find resources again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

HttpServer::HttpServer(Handler handler) : shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
}

HttpServer::~HttpServer() = default;

unsigned short HttpServer::Listen(const std::string& address) {
    const auto [host, port_text] = splitHostPort(address);
    const unsigned short port = resolvePort(address, port_text);
    BindAddress where = resolveHost(address, host, port);

    const char* step = "";
    UniqueFd fd;
    int err = bindAndListen(where, fd, step);
    if (err != 0 && where.wildcard && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL)) {
        // A host without IPv6 serves IPv4 alone.
        where = BindAddress{};
        auto& v4 = reinterpret_cast<sockaddr_in&>(where.storage);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        v4.sin_port = htons(port);
        where.length = sizeof v4;
        err = bindAndListen(where, fd, step);
    }
    if (err != 0) failListen(address, err, std::string(step) + ": " + ErrnoText(err));

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    // A client gone mid-reply must cost an error code, not the process.
    ::signal(SIGPIPE, SIG_IGN);
    // glibc raises its mmap threshold to the size of each big block freed, after which big
    // blocks come from arenas that keep them resident once freed. Pinned at its default, every
    // big buffer (a long header, a form, a reply) goes back to the system when it is freed.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    listener_ = std::move(fd);
    address_ = address;
    return bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
}

void HttpServer::Serve() {
    auto backoff = std::chrono::milliseconds(0);
    while (!closing_.load()) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        UniqueFd fd(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (!fd) {
            const int err = errno;
            if (closing_.load()) return;
            if (!isTemporaryAcceptError(err)) {
                throw std::system_error(err, std::system_category(), "accept tcp " + address_);
            }
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                // Out of descriptors or memory: wait for connections to end, longer each time.
                backoff = std::min<std::chrono::milliseconds>(
                    backoff == backoff.zero() ? std::chrono::milliseconds(5) : backoff * 2,
                    std::chrono::seconds(1));
                const std::string text = "http: Accept error: " + ErrnoText(err) +
                                         "; retrying in " + std::to_string(backoff.count()) +
                                         "ms\n";
                [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
                std::this_thread::sleep_for(backoff);
            }
            continue;
        }
        backoff = backoff.zero();
        startConnection(shared_, std::move(fd), peer);
    }
}

void HttpServer::Close() {
    closing_.store(true);
    // Wakes a blocked accept; the descriptor itself closes with the server.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
}

}  // namespace platform
