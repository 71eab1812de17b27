#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/fd.hpp"

namespace platform {

namespace http = boost::beast::http;

// One request as a handler sees it. The body has been read whole unless it was larger than
// kMaxBodyBytes, in which case it was drained and left empty with body_too_large set.
struct Request {
    http::request<http::string_body> msg;
    std::string remote_addr;  // "127.0.0.1:40000" or "[::1]:40000"
    std::string path;         // the decoded path of the target
    std::string
        raw_path;  // the path as sent, where it differs from the decoded path's own escaping
    std::string raw_query;  // after "?", without it
    bool body_too_large = false;
};

inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::uint64_t kMaxBodyBytes = 10 << 20;
// The most a connection's read buffer holds: a whole header, and room for what follows it in the
// same reads. A line the parser must see whole (a chunk size with its extensions, a trailer) that
// outgrows it is refused with 400.
inline constexpr std::size_t kMaxReadBufferBytes = kMaxHeaderBytes + (64 << 10);
// A read buffer grown past this by one request is given back before the connection goes on.
inline constexpr std::size_t kReadBufferKeepBytes = 64 << 10;
// The request bodies that all connections together hold in memory. A body larger than
// kSmallBodyBytes takes room as its bytes arrive, waiting when there is none, so that many
// clients at once cannot make the daemon hold more; small ones, all this daemon's own forms,
// never wait.
inline constexpr std::uint64_t kMaxBufferedBodyBytes = 32 << 20;
inline constexpr std::uint64_t kSmallBodyBytes = 64 << 10;
// The memory that unfinished request heads across all connections hold at most.
inline constexpr std::size_t kMaxPendingHeadBytes = 64 << 20;

// A part of an open file that the server streams as the body.
struct FileBody {
    UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Where a streamed body goes while the reply is sent: text, and parts of open files that the
// kernel copies from the file. Each call returns false once the connection has failed.
class BodySink {
  public:
    virtual ~BodySink() = default;
    virtual bool Write(std::string_view text) = 0;
    virtual bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
};

// What a body made while it is sent says after each step.
enum class StreamStep {
    kMore,    // call again once the sink's bytes have gone
    kWait,    // nothing to send now: call again after wake has been called
    kEnd,     // the body is complete
    kFailed,  // the connection must end
};

// A body made while it is sent, a part at a time, so that it is never held whole and a client
// that reads slowly holds no thread. Its length is known beforehand, and next puts exactly that
// many bytes into the sink over its calls; or it is kUntilClose, for a stream of events that
// ends with kEnd: each piece then leaves at once, and the connection closes after it.
struct StreamBody {
    static constexpr std::uint64_t kUntilClose = ~std::uint64_t{0};
    // Tells the connection, from any thread and at any time while the body lives, that a body
    // which returned kWait has more to send.
    using Wake = std::function<void()>;
    std::uint64_t length = 0;
    std::function<StreamStep(BodySink&, const Wake&)> next;
};

// Collects one reply; the server sends it when the handler returns. The first status set wins,
// and writing the body sets 200 if no status was set, as a handler would expect of a stream.
class ResponseWriter {
  public:
    http::fields& Header() { return header_; }
    void WriteHeader(unsigned status) {
        if (!status_) status_ = status;
    }
    void Write(std::string_view data) {
        WriteHeader(200);
        body_.append(data);
    }
    // Replaces any written body by a part of a file.
    void SetFileBody(FileBody file) {
        WriteHeader(200);
        file_ = std::move(file);
    }
    // Replaces any written body by one made while it is sent.
    void SetStreamBody(StreamBody stream) {
        WriteHeader(200);
        stream_ = std::move(stream);
    }

    bool HeaderWritten() const { return status_.has_value(); }
    unsigned Status() const { return status_.value_or(200); }
    const std::string& Body() const { return body_; }
    std::string& Body() { return body_; }
    std::optional<FileBody>& File() { return file_; }
    std::optional<StreamBody>& Stream() { return stream_; }

  private:
    http::fields header_;
    std::optional<unsigned> status_;
    std::string body_;
    std::optional<FileBody> file_;
    std::optional<StreamBody> stream_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Writes text followed by a line feed as a plain-text reply with the given status.
void Error(ResponseWriter& w, std::string_view text, unsigned status);
void NotFound(ResponseWriter& w, Request& r);

// The reason phrase of an HTTP status code, or empty for a code without one.
std::string_view StatusText(unsigned code);

// Escapes text for HTML: & < > " and '.
std::string HtmlEscape(std::string_view s);

}  // namespace platform

namespace platform {

// Replies with a redirect to url, as a browser expects: Location header, and a short HTML body
// for GET and HEAD.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, unsigned code);

}  // namespace platform
