#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys/fd.hpp"

namespace platform {

namespace http = boost::beast::http;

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

}  // namespace platform
