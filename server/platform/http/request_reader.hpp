#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>

#include "platform/http/body_budget.hpp"
#include "platform/http/handler.hpp"
#include "platform/http/stream.hpp"

namespace platform {

// A request body kept in memory up to kMaxBodyBytes; beyond that it is read and thrown away so
// that the next request on the connection still starts where it should. A body past
// kSmallBodyBytes first waits for room in the budget.
struct CappedBody {
    using error_code = boost::beast::error_code;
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

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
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
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            const std::size_t n = boost::asio::buffer_size(buffers);
            if (body_.too_large) return n;
            if (body_.data.size() + n > kMaxBodyBytes) {
                body_.too_large = true;
                std::string().swap(body_.data);
                body_.room.Free();
                return n;
            }
            // A body of unknown length that outgrows a small one takes room for the largest.
            if (body_.data.size() + n > kSmallBodyBytes && !body_.room) take(kMaxBodyBytes);
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                body_.data.append(static_cast<const char*>(b.data()), b.size());
            }
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

      private:
        void take(std::uint64_t bytes) {
            if (body_.budget) body_.room = body_.budget->Take(bytes);
            body_.data.reserve(static_cast<std::size_t>(bytes));
        }

        value_type& body_;
    };
};

using RequestParser = http::request_parser<CappedBody>;

// What ended the reading of one request.
enum class ReadResult { ok, closed, replied };

// Reads one request from stream into r through parser, with buffer holding what came after the
// previous one. A request that is malformed or too large is refused with a reply, after which the
// connection is over.
ReadResult ReadRequest(Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser,
                       Request& r);

}  // namespace platform
