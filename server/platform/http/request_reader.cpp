#include "platform/http/request_reader.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/http/header_value.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/url.hpp"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

static_assert(kMaxBodyBytes <= kMaxBufferedBodyBytes, "the largest body must fit the budget");

// The reads of a connection's turn: up to 1 MiB.
constexpr int kReadsPerTurn = 16;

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

}  // namespace

RequestReader::RequestReader(Watcher* watcher) : watcher_(watcher) {}

void RequestReader::newParser() {
    parser_ = std::make_unique<RequestParser>();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // The body reader keeps only kMaxBodyBytes. Not boost::none: Beast 1.74 compares a
    // Content-Length against an empty limit as if it were exceeded.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The head alone first: its checks come before any of the body is read.
    parser_->eager(false);
    parser_->get().body().rooms = watcher_;
    body_ = false;
    if (watcher_) watcher_->Began();
}

bool RequestReader::Shrink() {
    if (buffer_.size() == 0 && buffer_.capacity() > 0) {
        const bool big = buffer_.capacity() > kReadBufferKeepBytes;
        buffer_.shrink_to_fit();
        return big;
    }
    if (buffer_.capacity() <= kReadBufferKeepBytes) return false;
    buffer_.shrink_to_fit();
    return true;
}

RequestReader::Result RequestReader::Read(Stream& stream, Request& r) {
    try {
        return read(stream, r);
    } catch (const std::length_error&) {
        // Beast's field store holds no name or value longer than 64 KiB, and says so by
        // throwing; the header may well be within kMaxHeaderBytes.
        ReplyErrorAndClose(stream, 431);
        return Result::kReplied;
    }
}

RequestReader::Result RequestReader::read(Stream& stream, Request& r) {
    beast::error_code ec;
    int reads = 0;
    for (;;) {
        if (parser_ && body_ && parser_->is_done()) break;
        if (buffer_.size() > 0) {
            if (!parser_) newParser();
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (!ec) {
                if (!body_ && parser_->is_header_done()) {
                    if (const Result refused = headDone(stream); refused != Result::kRequest) {
                        return refused;
                    }
                    continue;
                }
                if (parser_->is_done()) break;
                if (used > 0) continue;
            } else if (ec != http::error::need_more) {
                return fail(stream, ec);
            }
        }
        // A client that keeps sending gets a turn, not the thread: others whose bytes came are
        // served before it reads on. Bytes a TLS engine holds are not in the socket's readiness,
        // so they are read now.
        if (++reads > kReadsPerTurn && !stream.HoldsReadAhead()) return Result::kWaiting;
        // As Beast's own reads size them: what is free, at least 512 and at most 64 KiB.
        const std::size_t size = beast::read_size(buffer_, 65536);
        if (size == 0) return fail(stream, http::error::buffer_overflow);
        const auto space = buffer_.prepare(size);
        const Stream::Got got = stream.TryRead(static_cast<char*>(space.data()), space.size());
        switch (got.kind) {
            case Stream::Got::Kind::kBytes:
                buffer_.commit(got.size);
                if (!parser_) newParser();
                if (watcher_) {
                    if (!body_) watcher_->HeadHolds(buffer_.capacity());
                    watcher_->Arrived();
                }
                continue;
            case Stream::Got::Kind::kNothingYet:
                return Result::kWaiting;
            case Stream::Got::Kind::kFailed:
                return Result::kClosed;
            case Stream::Got::Kind::kEnd:
                break;
        }
        if (!parser_ || !parser_->got_some()) return Result::kClosed;
        parser_->put_eof(ec);
        if (!ec) break;
        return fail(stream, ec);
    }

    auto& message = parser_->get();
    answered_ = std::move(message.body().room);
    r.path = std::move(path_);
    r.raw_path = std::move(raw_path_);
    r.raw_query = std::move(raw_query_);
    r.body_too_large = message.body().too_large;
    r.msg = http::request<http::string_body>(std::move(message.base()));
    r.msg.body() = std::move(message.body().data);
    parser_.reset();
    return Result::kRequest;
}

RequestReader::Result RequestReader::fail(Stream& stream, const beast::error_code& ec) {
    if (!body_) {
        if (ec == http::error::header_limit) {
            ReplyErrorAndClose(stream, 431);
            return Result::kReplied;
        }
        if (ec == http::error::bad_transfer_encoding) {
            // Beast refuses a second Transfer-Encoding, or one after a Content-Length.
            ReplyErrorAndClose(stream,
                               parser_->get().count(http::field::content_length) ? 400 : 501);
            return Result::kReplied;
        }
        if (isParseError(ec)) {
            ReplyErrorAndClose(stream, 400);
            return Result::kReplied;
        }
        return Result::kClosed;
    }
    // A client that leaves in the middle of its body is gone; one that sends a bad chunk is not.
    if (isParseError(ec) && ec != http::error::partial_message) {
        ReplyErrorAndClose(stream, 400);
        return Result::kReplied;
    }
    return Result::kClosed;
}

// Checks a head that has just become whole; kRequest when its body may follow.
RequestReader::Result RequestReader::headDone(Stream& stream) {
    body_ = true;
    if (watcher_) watcher_->BodyBegan();
    const auto& header = parser_->get();
    if (const unsigned status = checkFraming(header.base()); status != 0) {
        ReplyErrorAndClose(stream, status);
        return Result::kReplied;
    }
    // RFC 9112 §3.2: an HTTP/1.1 request carries exactly one Host (CONNECT names its authority
    // in the target); no request may carry two, nor one whose value is not a host.
    if (const auto hosts = header.count(http::field::host);
        hosts > 1 ||
        (hosts == 0 && header.version() >= 11 && header.method() != http::verb::connect) ||
        (hosts == 1 && !ValidHostField(header[http::field::host]))) {
        ReplyErrorAndClose(stream, 400);
        return Result::kReplied;
    }
    // RFC 7231 §5.1.1: the only expectation known is 100-continue.
    if (const auto expect = header[http::field::expect]; !expect.empty()) {
        if (!HasToken(expect, "100-continue")) {
            ReplyErrorAndClose(stream, 417);
            return Result::kReplied;
        }
        if (header.version() >= 11 && !parser_->is_done()) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!stream.Write(kContinue, false)) return Result::kClosed;
        }
    }
    auto target = ParseTarget(header.method_string(), header.target());
    if (!target) {
        ReplyErrorAndClose(stream, 400);
        return Result::kReplied;
    }
    path_ = std::move(target->path);
    raw_path_ = std::move(target->raw_path);
    raw_query_ = std::move(target->raw_query);
    parser_->eager(true);
    return Result::kRequest;
}

}  // namespace platform
