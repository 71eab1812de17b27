#include "platform/http/connection.hpp"

#include <malloc.h>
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
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/fd.hpp"
#include "platform/http/date.hpp"
#include "platform/http/header_value.hpp"
#include "platform/http/reply_head.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

static_assert(kMaxBodyBytes <= kMaxBufferedBodyBytes, "the largest body must fit the budget");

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

// A stream as Beast's synchronous reads want it.
class StreamReader {
  public:
    explicit StreamReader(Stream& stream) : stream_(stream) {}

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            const long n = stream_.Read(static_cast<char*>(b.data()), b.size());
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = asio::error::eof;
            } else {
                ec.assign(errno, beast::system_category());
            }
            return 0;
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
    Stream& stream_;
};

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

// Replies in general words and closes, reading for a while what the client still sends.
void replyErrorAndClose(Stream& stream, unsigned status) {
    std::string text = std::to_string(status) + " ";
    text += StatusText(status);
    http::fields fields;
    fields.set(http::field::content_type, "text/plain; charset=utf-8");
    fields.set(http::field::connection, "close");
    fields.set(http::field::content_length, std::to_string(text.size()));
    stream.Write(ReplyHead(11, status, fields) + text, false);
    stream.CloseWriteAndLinger();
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

// Writes a streamed body, cut at the length the reply promised.
class StreamSink : public BodySink {
  public:
    StreamSink(Stream& stream, std::uint64_t length) : stream_(stream), left_(length) {}

    bool Write(std::string_view text) override {
        if (left_ != StreamBody::kUntilClose) {
            text = text.substr(
                0, static_cast<std::size_t>(std::min<std::uint64_t>(text.size(), left_)));
            left_ -= text.size();
        }
        // A piece held back for more must not be the last one, nor an event that a client
        // waits for.
        return stream_.Write(text, left_ > 0 && left_ != StreamBody::kUntilClose);
    }
    bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
        length = std::min(length, left_);
        if (left_ != StreamBody::kUntilClose) left_ -= length;
        return stream_.WriteFile(fd, offset, length);
    }
    // Whether all that was promised has been sent.
    bool Done() const { return left_ == 0; }

  private:
    Stream& stream_;
    std::uint64_t left_;
};

// Sends the handler's reply. Returns whether the connection may carry another request.
bool writeReply(Stream& socket, const http::request<http::string_body>& req, ResponseWriter& w,
                bool keep_alive) {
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
    // A stream of events has no length: it is framed by the end of the connection.
    const bool until_close = stream && stream->length == StreamBody::kUntilClose;
    if (until_close) {
        declared.reset();
        fields.erase(http::field::content_length);
        keep_alive = false;
    }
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
    if (body_allowed && !declared && !until_close && (!head || body_size > 0 || file || stream)) {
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

    const std::string head_text = ReplyHead(req.version(), status, fields);

    const bool send_body = body_allowed && !head && body_size > 0;
    if (send_body && file) {
        // MSG_MORE lets the header leave in one packet with the start of the file.
        return socket.Write(head_text, true) &&
               socket.WriteFile(file->fd.get(), file->offset, body_size) && keep_alive;
    }
    if (send_body && stream) {
        StreamSink sink(socket, body_size);
        // A stream that ends short leaves the client waiting for the rest: close.
        return socket.Write(head_text, !until_close) && stream->write(sink) && sink.Done() &&
               keep_alive;
    }
    const std::string_view body =
        send_body ? std::string_view(w.Body()).substr(0, static_cast<std::size_t>(body_size))
                  : std::string_view();
    return socket.WriteBoth(head_text, body) && keep_alive;
}

void logPanic(const std::string& remote_addr, const std::string& what) {
    std::string text = "http: panic serving " + remote_addr + ": " + what + "\n";
    // The trace is that of the connection after the unwinding, which still shows which
    // server path was running the handler.
    text += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    WriteAll(STDERR_FILENO, text);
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

// Whether Beast's parser judged the bytes, rather than the connection failing.
bool isParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// What ended the reading of one request.
enum class ReadResult { ok, closed, replied };

ReadResult readRequestOnce(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                           Request& r) {
    StreamReader socket(stream);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream) return ReadResult::closed;
    if (ec == http::error::header_limit) {
        replyErrorAndClose(stream, 431);
        return ReadResult::replied;
    }
    if (ec == http::error::bad_transfer_encoding) {
        // Beast refuses a second Transfer-Encoding, or one after a Content-Length.
        replyErrorAndClose(stream, parser.get().count(http::field::content_length) ? 400 : 501);
        return ReadResult::replied;
    }
    if (ec && isParseError(ec)) {
        replyErrorAndClose(stream, 400);
        return ReadResult::replied;
    }
    if (ec) return ReadResult::closed;

    const auto& header = parser.get();
    if (const unsigned status = checkFraming(header.base()); status != 0) {
        replyErrorAndClose(stream, status);
        return ReadResult::replied;
    }
    // RFC 9112 §3.2: an HTTP/1.1 request carries exactly one Host (CONNECT names its authority
    // in the target); no request may carry two.
    if (const auto hosts = header.count(http::field::host);
        hosts > 1 ||
        (hosts == 0 && header.version() >= 11 && header.method() != http::verb::connect)) {
        replyErrorAndClose(stream, 400);
        return ReadResult::replied;
    }
    // RFC 7231 §5.1.1: the only expectation known is 100-continue.
    if (const auto expect = header[http::field::expect]; !expect.empty()) {
        if (!HasToken(expect, "100-continue")) {
            replyErrorAndClose(stream, 417);
            return ReadResult::replied;
        }
        if (header.version() >= 11 && !parser.is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!stream.Write(kContinue, false)) return ReadResult::closed;
        }
    }
    auto target = ParseTarget(header.method_string(), header.target());
    if (!target) {
        replyErrorAndClose(stream, 400);
        return ReadResult::replied;
    }
    r.path = std::move(target->path);
    r.raw_path = std::move(target->raw_path);
    r.raw_query = std::move(target->raw_query);

    http::read(socket, buffer, parser, ec);
    // A client that leaves in the middle of its body is gone; one that sends a bad chunk is not.
    if (ec && isParseError(ec) && ec != http::error::partial_message) {
        replyErrorAndClose(stream, 400);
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

ReadResult readRequest(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                       Request& r) {
    try {
        return readRequestOnce(stream, buffer, parser, r);
    } catch (const std::length_error&) {
        // Beast's field store holds no name or value longer than 64 KiB, and says so by
        // throwing; the header may well be within kMaxHeaderBytes.
        replyErrorAndClose(stream, 431);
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

}  // namespace

void ServeConnection(Stream& stream, const Handler& handler, BodyBudget& bodies,
                     const std::string& remote_addr) {
    beast::flat_buffer buffer(kMaxReadBufferBytes);
    for (;;) {
        // Declared first, so that it runs once the request and its reply are freed.
        ReleaseBigBuffers release{buffer};
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        // The body reader keeps only kMaxBodyBytes. Not boost::none: Beast 1.74 compares a
        // Content-Length against an empty limit as if it were exceeded.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.get().body().budget = &bodies;

        Request r;
        r.remote_addr = remote_addr;
        if (readRequest(stream, buffer, parser, r) != ReadResult::ok) return;
        // The request has left the buffer: a handler that runs long, or a connection that then
        // idles, should not keep its size.
        release.Shrink();
        release.big |= r.msg.body().capacity() > kReadBufferKeepBytes;

        ResponseWriter w;
        if (r.msg.method() == http::verb::options && r.msg.target() == "*") {
            serveOptionsStar(w);
        } else if (!runHandler(handler, w, r)) {
            return;
        }
        release.big |= w.Body().capacity() > kReadBufferKeepBytes ||
                       (w.Stream() && w.Stream()->length > kReadBufferKeepBytes);
        // RFC 9112 §6.1: an HTTP/1.0 message with Transfer-Encoding may have been framed
        // differently by an intermediary; answer it, then close.
        const bool keep_alive =
            r.msg.keep_alive() &&
            !(r.msg.version() < 11 && r.msg.count(http::field::transfer_encoding) > 0);
        if (!writeReply(stream, r.msg, w, keep_alive)) break;
    }
    stream.CloseWrite();
}

}  // namespace platform
