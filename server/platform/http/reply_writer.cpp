#include "platform/http/reply_writer.hpp"

#include <algorithm>
#include <ctime>
#include <optional>

#include "platform/http/date.hpp"
#include "platform/http/header_value.hpp"
#include "platform/http/reply_head.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/status_text.hpp"
#include "platform/text/decimal.hpp"

namespace platform {

void ReplyErrorAndClose(Stream& stream, unsigned status) {
    std::string text = std::to_string(status) + " ";
    text += StatusText(status);
    http::fields fields;
    fields.set(http::field::content_type, "text/plain; charset=utf-8");
    fields.set(http::field::connection, "close");
    fields.set(http::field::content_length, std::to_string(text.size()));
    stream.WriteOwned(ReplyHead(11, status, fields) + text, false);
}

namespace {

// A body at least this large is handed to the stream to keep rather than copied, should the
// client not take it at once.
constexpr std::uint64_t kOwnedBodyBytes = 64 << 10;

std::optional<std::uint64_t> parseLength(std::string_view text) {
    text = TrimSpace(text);
    // Twenty digits, though some fit in 64 bits, were never taken for a length.
    if (text.size() > 19) return std::nullopt;
    return ParseDecimal(text);
}

// Writes a streamed body, cut at the length the reply promised.
class StreamSink : public BodySink {
  public:
    StreamSink(Stream& stream, std::uint64_t left) : stream_(stream), left_(left) {}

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
    std::uint64_t Left() const { return left_; }

  private:
    Stream& stream_;
    std::uint64_t left_;
};

}  // namespace

std::optional<ReplyInProgress> StartReply(Stream& socket,
                                          const http::request<http::string_body>& req,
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

    ReplyInProgress reply;
    const bool send_body = body_allowed && !head && body_size > 0;
    if (send_body && file) {
        // MSG_MORE lets the header leave in one packet with the start of the file.
        if (!socket.Write(head_text, true) ||
            !socket.WriteFile(file->fd.get(), file->offset, body_size)) {
            return std::nullopt;
        }
    } else if (send_body && stream) {
        if (!socket.Write(head_text, !until_close)) return std::nullopt;
        reply.stream = std::move(*stream);
        reply.left = until_close ? StreamBody::kUntilClose : body_size;
    } else if (!send_body) {
        if (!socket.Write(head_text, false)) return std::nullopt;
    } else if (body_size < kOwnedBodyBytes) {
        if (!socket.WriteBoth(head_text, std::string_view(w.Body()).substr(
                                             0, static_cast<std::size_t>(body_size)))) {
            return std::nullopt;
        }
    } else {
        // A large body is kept as it is, never copied, while the client takes it.
        std::string body = std::move(w.Body());
        body.resize(static_cast<std::size_t>(body_size));
        if (!socket.Write(head_text, true) || !socket.WriteOwned(std::move(body), false)) {
            return std::nullopt;
        }
    }
    reply.keep_alive = keep_alive;
    return reply;
}

ReplyStep ContinueReply(Stream& stream, ReplyInProgress& reply, const StreamBody::Wake& wake) {
    for (;;) {
        switch (stream.FlushOutput()) {
            case Stream::Flushed::kDone:
                break;
            case Stream::Flushed::kBlocked:
                return ReplyStep::kWaitWritable;
            case Stream::Flushed::kFailed:
                return ReplyStep::kFailed;
        }
        if (!reply.stream) return ReplyStep::kDone;
        StreamSink sink(stream, reply.left);
        const StreamStep step = reply.stream->next(sink, wake);
        reply.left = sink.Left();
        switch (step) {
            case StreamStep::kMore:
                break;
            case StreamStep::kWait:
                // What the step wrote goes first; the body is asked again once woken.
                switch (stream.FlushOutput()) {
                    case Stream::Flushed::kDone:
                        return ReplyStep::kWaitWake;
                    case Stream::Flushed::kBlocked:
                        return ReplyStep::kWaitWritable;
                    case Stream::Flushed::kFailed:
                        return ReplyStep::kFailed;
                }
                break;
            case StreamStep::kEnd:
                // A stream that ends short leaves the client waiting for the rest: close.
                if (reply.left != 0) reply.keep_alive = false;
                reply.stream.reset();
                break;
            case StreamStep::kFailed:
                return ReplyStep::kFailed;
        }
    }
}

}  // namespace platform
