#pragma once

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/body_budget.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/stream.hpp"

namespace platform {

// Where a body being read gets room for its bytes: its connection, which knows how to wait.
class BodyRooms {
  public:
    virtual ~BodyRooms() = default;
    // Grows room to hold bytes; false when the connection must end instead.
    virtual bool Grow(BodyBudget::Room& room, std::uint64_t bytes) = 0;
};

// A request body kept in memory up to kMaxBodyBytes; beyond that it is read and thrown away so
// that the next request on the connection still starts where it should. A body past
// kSmallBodyBytes takes room in the budget as its bytes arrive, a step at a time.
struct CappedBody {
    using error_code = boost::beast::error_code;
    struct value_type {
        BodyRooms* rooms = nullptr;
        BodyBudget::Room room;
        std::string data;
        std::uint64_t declared = kMaxBodyBytes;
        bool too_large = false;
    };

    // Room is taken in steps of this many bytes, so that a body holds about what it has sent.
    static constexpr std::uint64_t kRoomStep = 1 << 20;

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            ec = {};
            if (length && *length > kMaxBodyBytes) {
                body_.too_large = true;
            } else if (length) {
                body_.declared = *length;
                body_.data.reserve(static_cast<std::size_t>(std::min(*length, kSmallBodyBytes)));
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            const std::size_t n = boost::asio::buffer_size(buffers);
            if (body_.too_large) return n;
            const std::uint64_t need = body_.data.size() + n;
            if (need > kMaxBodyBytes) {
                body_.too_large = true;
                std::string().swap(body_.data);
                body_.room.Free();
                return n;
            }
            if (need > body_.data.capacity() && !grow(need)) {
                ec = boost::asio::error::operation_aborted;
                return 0;
            }
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                body_.data.append(static_cast<const char*>(b.data()), b.size());
            }
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

      private:
        bool grow(std::uint64_t need) {
            // Doubling up to a small body, so that many small pieces cost no more than one copy.
            std::uint64_t size =
                std::max(need, std::min<std::uint64_t>(2 * body_.data.capacity(), kSmallBodyBytes));
            if (need > kSmallBodyBytes) {
                // The next whole step, never past what the body said it holds.
                size = std::min((need + kRoomStep - 1) / kRoomStep * kRoomStep,
                                std::max(body_.declared, need));
                if (body_.rooms && !body_.rooms->Grow(body_.room, size)) return false;
            }
            // Exactly the size, which the room accounts for: a string left to grow on its own
            // may double.
            std::string bigger;
            bigger.reserve(static_cast<std::size_t>(size));
            bigger.append(body_.data);
            body_.data.swap(bigger);
            return true;
        }

        value_type& body_;
    };
};

using RequestParser = http::request_parser<CappedBody>;

// Reads requests from a stream as their bytes arrive, keeping a request begun while the rest of
// it has not come; one reader a connection, for as long as the connection lasts.
class RequestReader {
  public:
    enum class Result {
        kRequest,  // a whole request is in r
        kWaiting,  // more bytes are needed that have not arrived
        kClosed,   // the peer is gone or the connection failed
        kReplied,  // the request was refused with a reply, which ends the connection
    };

    // What the reader tells about the request in progress.
    class Watcher : public BodyRooms {
      public:
        virtual void Began() = 0;                       // the first bytes of a request arrived
        virtual void HeadHolds(std::size_t bytes) = 0;  // an unfinished head holds this memory
        virtual void BodyBegan() = 0;                   // the head is whole
        virtual void Arrived() = 0;                     // more bytes arrived
    };

    explicit RequestReader(Watcher* watcher = nullptr);

    // Reads what has arrived, without waiting unless the stream always waits. A request that is
    // malformed or too large is refused with a reply.
    Result Read(Stream& stream, Request& r);

    // Whether no request has begun and nothing of one is held.
    bool Idle() const { return !parser_ && buffer_.size() == 0; }
    // Gives back the memory of a read buffer that a big request grew; whether it held much.
    bool Shrink();
    // The last request's body is gone: its room goes back to the budget.
    void Answered() { answered_.Free(); }

  private:
    Result read(Stream& stream, Request& r);
    Result headDone(Stream& stream);
    Result fail(Stream& stream, const boost::beast::error_code& ec);
    void newParser();

    Watcher* watcher_;
    boost::beast::flat_buffer buffer_{kMaxReadBufferBytes};
    // Made for each request, so that a connection waiting between requests holds none.
    std::unique_ptr<RequestParser> parser_;
    // The room of the body of the request being answered, which holds the body meanwhile.
    BodyBudget::Room answered_;
    bool body_ = false;  // the head is whole
    // The target of the head, kept while its body arrives.
    std::string path_;
    std::string raw_path_;
    std::string raw_query_;
};

}  // namespace platform
