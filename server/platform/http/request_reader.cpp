#include "platform/http/request_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "platform/http/header_value.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/url.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

static_assert(kMaxBodyBytes <= kMaxBufferedBodyBytes, "the largest body must fit the budget");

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

// Whether Beast's parser judged the bytes, rather than the connection failing.
bool isParseError(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

ReadResult readRequestOnce(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                           Request& r) {
    StreamReader socket(stream);
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream) return ReadResult::closed;
    if (ec == http::error::header_limit) {
        ReplyErrorAndClose(stream, 431);
        return ReadResult::replied;
    }
    if (ec == http::error::bad_transfer_encoding) {
        // Beast refuses a second Transfer-Encoding, or one after a Content-Length.
        ReplyErrorAndClose(stream, parser.get().count(http::field::content_length) ? 400 : 501);
        return ReadResult::replied;
    }
    if (ec && isParseError(ec)) {
        ReplyErrorAndClose(stream, 400);
        return ReadResult::replied;
    }
    if (ec) return ReadResult::closed;

    const auto& header = parser.get();
    if (const unsigned status = checkFraming(header.base()); status != 0) {
        ReplyErrorAndClose(stream, status);
        return ReadResult::replied;
    }
    // RFC 9112 §3.2: an HTTP/1.1 request carries exactly one Host (CONNECT names its authority
    // in the target); no request may carry two.
    if (const auto hosts = header.count(http::field::host);
        hosts > 1 ||
        (hosts == 0 && header.version() >= 11 && header.method() != http::verb::connect)) {
        ReplyErrorAndClose(stream, 400);
        return ReadResult::replied;
    }
    // RFC 7231 §5.1.1: the only expectation known is 100-continue.
    if (const auto expect = header[http::field::expect]; !expect.empty()) {
        if (!HasToken(expect, "100-continue")) {
            ReplyErrorAndClose(stream, 417);
            return ReadResult::replied;
        }
        if (header.version() >= 11 && !parser.is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!stream.Write(kContinue, false)) return ReadResult::closed;
        }
    }
    auto target = ParseTarget(header.method_string(), header.target());
    if (!target) {
        ReplyErrorAndClose(stream, 400);
        return ReadResult::replied;
    }
    r.path = std::move(target->path);
    r.raw_path = std::move(target->raw_path);
    r.raw_query = std::move(target->raw_query);

    http::read(socket, buffer, parser, ec);
    // A client that leaves in the middle of its body is gone; one that sends a bad chunk is not.
    if (ec && isParseError(ec) && ec != http::error::partial_message) {
        ReplyErrorAndClose(stream, 400);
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

}  // namespace

ReadResult ReadRequest(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                       Request& r) {
    try {
        return readRequestOnce(stream, buffer, parser, r);
    } catch (const std::length_error&) {
        // Beast's field store holds no name or value longer than 64 KiB, and says so by
        // throwing; the header may well be within kMaxHeaderBytes.
        ReplyErrorAndClose(stream, 431);
        return ReadResult::replied;
    }
}

}  // namespace platform
