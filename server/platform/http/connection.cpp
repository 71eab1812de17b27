#include "platform/http/connection.hpp"

#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/stacktrace.hpp>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/http/reply_writer.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/sys/fd.hpp"
#include "platform/sys/memory.hpp"

namespace platform {

namespace {

namespace beast = boost::beast;

void logPanic(const ErrorLog& log, const std::string& remote_addr, const std::string& what) {
    std::string text = "http: panic serving " + remote_addr + ": " + what + "\n";
    // The trace is that of the connection after the unwinding, which still shows which
    // server path was running the handler.
    text += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
    log(text);
}

// Runs the handler; false when it failed, which ends the connection without a reply.
bool runHandler(const ConnectionContext& context, ResponseWriter& w, Request& r) {
    try {
        context.handler(w, r);
        if (w.Status() < 100 || w.Status() > 999) {
            throw std::logic_error("invalid WriteHeader code " + std::to_string(w.Status()));
        }
        return true;
    } catch (const std::exception& e) {
        logPanic(context.log, r.remote_addr, e.what());
    } catch (...) {
        logPanic(context.log, r.remote_addr, "unknown exception");
    }
    return false;
}

// The answer to "OPTIONS *", a question about the server rather than a resource.
void serveOptionsStar(ResponseWriter& w) {
    w.Header().set(http::field::content_length, "0");
    w.WriteHeader(200);
}

}  // namespace

ConnectionContext::ConnectionContext(Handler h, const ServerOptions& options)
    : handler(std::move(h)),
      log(options.error_log ? options.error_log
                            : [](std::string_view text) { WriteAll(STDERR_FILENO, text); }),
      bodies(options.max_buffered_body_bytes),
      table(options.max_connections, options.max_pending_head_bytes, log) {}

Connection::Connection(Stream& stream, ConnectionContext& context, std::string remote_addr,
                       ConnectionTable::Entry* entry)
    : stream_(stream),
      context_(context),
      remote_addr_(std::move(remote_addr)),
      entry_(entry),
      reader_(this) {}

Connection::State Connection::Serve() {
    for (;;) {
        Request r;
        r.remote_addr = remote_addr_;
        switch (reader_.Read(stream_, r)) {
            case RequestReader::Result::kRequest:
                break;
            case RequestReader::Result::kWaiting:
                // Waiting costs no more than it must: an idle connection keeps no buffer.
                if (reader_.Idle() && reader_.Shrink()) TrimFreedMemory();
                return State::kWaiting;
            case RequestReader::Result::kClosed:
            case RequestReader::Result::kReplied:
                return State::kOver;
        }
        if (entry_) {
            context_.table.SetPhase(entry_, ConnectionTable::Phase::kBusy);
            // Reclaimed as it turned busy: the request is dropped before it starts anything.
            if (entry_->shut) return State::kOver;
        }
        // The request has left the buffer: a handler that runs long should not keep its size.
        bool big = reader_.Shrink() || r.msg.body().capacity() > kReadBufferKeepBytes;

        ResponseWriter w;
        if (r.msg.method() == http::verb::options && r.msg.target() == "*") {
            serveOptionsStar(w);
        } else if (!runHandler(context_, w, r)) {
            return State::kOver;
        }
        big |= w.Body().capacity() > kReadBufferKeepBytes ||
               (w.Stream() && w.Stream()->length > kReadBufferKeepBytes);
        // RFC 9112 §6.1: an HTTP/1.0 message with Transfer-Encoding may have been framed
        // differently by an intermediary; answer it, then close.
        const bool keep_alive =
            r.msg.keep_alive() &&
            !(r.msg.version() < 11 && r.msg.count(http::field::transfer_encoding) > 0);
        const bool more = WriteReply(stream_, r.msg, w, keep_alive);
        r = Request();
        reader_.Answered();
        if (entry_) context_.table.SetBodyRoom(entry_, 0);
        if (big) {
            w = ResponseWriter();
            TrimFreedMemory();
        }
        if (!more) {
            stream_.CloseWrite();
            return State::kOver;
        }
        if (entry_) context_.table.SetPhase(entry_, ConnectionTable::Phase::kIdle);
        // With nothing of a next request held, wait for it rather than ask the socket now: it
        // rarely follows a reply that soon, and the readiness set will say when it comes.
        if (reader_.Idle() && !stream_.HoldsReadAhead()) return State::kWaiting;
    }
}

void Connection::Began() {
    began_ = BodyBudget::Clock::now();
    if (entry_) context_.table.SetPhase(entry_, ConnectionTable::Phase::kHead);
}

void Connection::HeadHolds(std::size_t bytes) {
    if (entry_) context_.table.SetHeadBytes(entry_, bytes);
}

void Connection::BodyBegan() {
    if (entry_) context_.table.SetPhase(entry_, ConnectionTable::Phase::kBody);
}

void Connection::Arrived() {
    if (entry_) context_.table.Progress(entry_);
}

bool Connection::Grow(BodyBudget::Room& room, std::uint64_t bytes) {
    BodyBudget::Waiting waiting;
    waiting.began = began_;
    waiting.gone = [this] { return (entry_ && entry_->shut) || stream_.PeerGone(); };
    if (entry_) {
        waiting.reclaim = [this] { return context_.table.ShutStalledBodies(entry_); };
        waiting.granted = [this](std::uint64_t granted) {
            context_.table.SetBodyRoom(entry_, granted);
        };
    }
    return context_.bodies.Grow(room, bytes, waiting);
}

void ServeConnection(Stream& stream, ConnectionContext& context, const std::string& remote_addr) {
    Connection connection(stream, context, remote_addr, nullptr);
    while (connection.Serve() == Connection::State::kWaiting) {
        if (!stream.WaitReadable()) return;
    }
}

}  // namespace platform
