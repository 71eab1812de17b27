#include "platform/http/connection.hpp"

#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/stacktrace.hpp>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/limits.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/sys/blocking.hpp"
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

// The check of a handler, where the server asks for it: how long it held its thread outside
// blocking scopes. Longer than held_report_after, it keeps others' requests waiting.
class HeldCheck {
  public:
    explicit HeldCheck(const ConnectionContext& context)
        : on_(context.held_report_after.count() > 0),
          start_(on_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}),
          blocked_(on_ ? BlockedTime() : std::chrono::steady_clock::duration{}) {}

    // Tells of a handler that has returned after holding its thread too long.
    void Returned(const ConnectionContext& context, const Request& r) const {
        if (!on_) return;
        const auto held = std::chrono::steady_clock::now() - start_ - (BlockedTime() - blocked_);
        if (held <= context.held_report_after) return;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(held).count();
        std::string route(r.msg.method_string());
        route += ' ';
        route += r.pattern.empty() ? std::string_view("(no route)") : r.pattern;
        context.log("http: " + route + " held its thread " + std::to_string(ms) +
                    " ms outside a blocking scope\n");
    }

  private:
    const bool on_;
    const std::chrono::steady_clock::time_point start_;
    const std::chrono::steady_clock::duration blocked_;
};

// Runs the handler; false when it failed, which ends the connection without a reply.
bool runHandler(const ConnectionContext& context, ResponseWriter& w, Request& r) {
    try {
        const HeldCheck check(context);
        context.handler(w, r);
        check.Returned(context, r);
        if (w.Status() < 100 || w.Status() > 999) {
            throw std::logic_error("invalid WriteHeader code " + std::to_string(w.Status()));
        }
        return true;
    } catch (const std::exception& e) {
        logPanic(context.panic_log, r.remote_addr, e.what());
    } catch (...) {
        logPanic(context.panic_log, r.remote_addr, "unknown exception");
    }
    return false;
}

// How long a connection closed on an error reads what the client still sends, so that the
// reply is not lost to a reset; and the reads a wake-up takes of it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr int kLingerReads = 64;

// What the kernel may hold for a client of a reply with no end (an event stream).
constexpr int kEventStreamSendBuffer = 64 << 10;

// The answer to "OPTIONS *", a question about the server rather than a resource.
void serveOptionsStar(ResponseWriter& w) {
    w.Header().set(http::field::content_length, "0");
    w.WriteHeader(200);
}

}  // namespace

ConnectionContext::ConnectionContext(Handler h, const ServerOptions& options)
    : handler(std::move(h)),
      log(options.error_log ? options.error_log
                            : [](std::string_view text) {
                                  // Telling of a failure never fails in turn.
                                  static_cast<void>(WriteAll(STDERR_FILENO, text));
                              }),
      panic_log(options.panic_log ? options.panic_log : log),
      held_report_after(options.held_report_after),
      bodies(options.max_buffered_body_bytes),
      table(options.max_connections, options.max_pending_head_bytes, log) {}

Connection::Connection(Stream& stream, ConnectionContext& context, std::string remote_addr,
                       ConnectionTable::Entry* entry, StreamBody::Wake wake)
    : stream_(stream),
      context_(context),
      remote_addr_(std::move(remote_addr)),
      entry_(entry),
      wake_(std::move(wake)),
      reader_(this) {}

void Connection::setPhase(ConnectionTable::Phase phase) {
    if (entry_) context_.table.SetPhase(entry_, phase);
}

Connection::State Connection::Serve() {
    for (;;) {
        std::optional<State> state;
        switch (mode_) {
            case Mode::kRead:
                state = read();
                break;
            case Mode::kReply:
                state = reply();
                break;
            case Mode::kClose:
                state = close();
                break;
            case Mode::kLinger:
                state = linger();
                break;
        }
        if (state) return *state;
    }
}

void Connection::PeerEnded() {
    peer_ended_ = true;
    stream_.PeerEnded();
}

std::optional<Connection::State> Connection::read() {
    Request r;
    r.remote_addr = remote_addr_;
    switch (reader_.Read(stream_, r)) {
        case RequestReader::Result::kRequest:
            break;
        case RequestReader::Result::kWaiting:
            // A 100 Continue the client has not taken yet goes before its body is waited for.
            switch (stream_.FlushOutput()) {
                case Stream::Flushed::kDone:
                    break;
                case Stream::Flushed::kBlocked:
                    return State::kWaitWritable;
                case Stream::Flushed::kFailed:
                    return State::kOver;
            }
            // A client that keeps sending had its turn; more of its bytes are there already.
            if (!stream_.ReadDrained()) return State::kYield;
            // Waiting costs no more than it must: an idle connection keeps no buffer.
            if (reader_.Idle() && reader_.Shrink()) TrimFreedMemory();
            return State::kWaitReadable;
        case RequestReader::Result::kClosed:
            return State::kOver;
        case RequestReader::Result::kReplied:
            mode_ = Mode::kClose;
            linger_ = true;
            return std::nullopt;
    }
    setPhase(ConnectionTable::Phase::kBusy);
    // Reclaimed as it turned busy: the request is dropped before it starts anything.
    if (entry_ && entry_->shut) return State::kOver;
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
        r.msg.keep_alive() && !context_.stopping.load(std::memory_order_relaxed) &&
        !(r.msg.version() < 11 && r.msg.count(http::field::transfer_encoding) > 0);
    reply_ = StartReply(stream_, r.msg, w, keep_alive);
    // The request and its body are done with, whatever the client does with the reply.
    r = Request();
    w = ResponseWriter();
    reader_.Answered();
    if (entry_) context_.table.SetBodyRoom(entry_, 0);
    if (!reply_) return State::kOver;
    if (reply_->stream && reply_->left == StreamBody::kUntilClose) {
        stream_.LimitSendBuffer(kEventStreamSendBuffer);
    }
    trim_ = big;
    mode_ = Mode::kReply;
    return std::nullopt;
}

std::optional<Connection::State> Connection::reply() {
    switch (ContinueReply(stream_, *reply_, wake_)) {
        case ReplyStep::kDone:
            break;
        case ReplyStep::kWaitWritable:
            setPhase(ConnectionTable::Phase::kWrite);
            return State::kWaitWritable;
        case ReplyStep::kWaitWake:
            if (peer_ended_) return State::kOver;
            setPhase(ConnectionTable::Phase::kWrite);
            return State::kWaitWake;
        case ReplyStep::kFailed:
            return State::kOver;
    }
    const bool more = reply_->keep_alive && !context_.stopping.load(std::memory_order_relaxed);
    reply_.reset();
    if (std::exchange(trim_, false)) TrimFreedMemory();
    if (!more) {
        mode_ = Mode::kClose;
        return std::nullopt;
    }
    setPhase(ConnectionTable::Phase::kIdle);
    mode_ = Mode::kRead;
    // With nothing of a next request held or left in the socket, wait for it rather than ask
    // the socket now: it rarely follows a reply that soon, and the readiness set will say when
    // it comes.
    if (reader_.Idle() && !stream_.HoldsReadAhead() && stream_.ReadDrained()) {
        return State::kWaitReadable;
    }
    return std::nullopt;
}

std::optional<Connection::State> Connection::close() {
    switch (stream_.FlushOutput()) {
        case Stream::Flushed::kDone:
            break;
        case Stream::Flushed::kBlocked:
            setPhase(ConnectionTable::Phase::kWrite);
            return State::kWaitWritable;
        case Stream::Flushed::kFailed:
            return State::kOver;
    }
    if (!linger_) {
        stream_.CloseWrite();
        return State::kOver;
    }
    stream_.CloseWriteAndLinger();
    // Lingering costs what an idle connection costs, and yields as one.
    setPhase(ConnectionTable::Phase::kIdle);
    mode_ = Mode::kLinger;
    linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
    return std::nullopt;
}

std::optional<Connection::State> Connection::linger() {
    char sink[4096];
    // Bounded, so that a client that sends without end does not keep the thread.
    for (int i = 0; i < kLingerReads; ++i) {
        const Stream::Got got = stream_.TryRead(sink, sizeof sink);
        if (got.kind == Stream::Got::Kind::kBytes) continue;
        if (got.kind == Stream::Got::Kind::kNothingYet) break;
        return State::kOver;
    }
    if (std::chrono::steady_clock::now() >= linger_until_) return State::kOver;
    return stream_.ReadDrained() ? State::kWaitReadable : State::kYield;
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

}  // namespace platform
