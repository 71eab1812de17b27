#include "platform/http/connection.hpp"

#include <malloc.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/stacktrace.hpp>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/fd.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request_reader.hpp"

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

ConnectionContext::ConnectionContext(Handler h, const ServerOptions& options)
    : handler(std::move(h)),
      log(options.error_log ? options.error_log
                            : [](std::string_view text) { WriteAll(STDERR_FILENO, text); }),
      bodies(options.max_buffered_body_bytes) {}

void ServeConnection(Stream& stream, ConnectionContext& context, const std::string& remote_addr) {
    beast::flat_buffer buffer(kMaxReadBufferBytes);
    for (;;) {
        // Declared first, so that it runs once the request and its reply are freed.
        ReleaseBigBuffers release{buffer};
        RequestParser parser;
        parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
        // The body reader keeps only kMaxBodyBytes. Not boost::none: Beast 1.74 compares a
        // Content-Length against an empty limit as if it were exceeded.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        parser.get().body().budget = &context.bodies;

        Request r;
        r.remote_addr = remote_addr;
        if (ReadRequest(stream, buffer, parser, r) != ReadResult::ok) return;
        // The request has left the buffer: a handler that runs long, or a connection that then
        // idles, should not keep its size.
        release.Shrink();
        release.big |= r.msg.body().capacity() > kReadBufferKeepBytes;

        ResponseWriter w;
        if (r.msg.method() == http::verb::options && r.msg.target() == "*") {
            serveOptionsStar(w);
        } else if (!runHandler(context, w, r)) {
            return;
        }
        release.big |= w.Body().capacity() > kReadBufferKeepBytes ||
                       (w.Stream() && w.Stream()->length > kReadBufferKeepBytes);
        // RFC 9112 §6.1: an HTTP/1.0 message with Transfer-Encoding may have been framed
        // differently by an intermediary; answer it, then close.
        const bool keep_alive =
            r.msg.keep_alive() &&
            !(r.msg.version() < 11 && r.msg.count(http::field::transfer_encoding) > 0);
        if (!WriteReply(stream, r.msg, w, keep_alive)) break;
    }
    stream.CloseWrite();
}

}  // namespace platform
