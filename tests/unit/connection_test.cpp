#include "platform/http/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/serve_connection.hpp"

namespace {

using platform::Request;
using platform::ResponseWriter;

// Input held in memory, handed out in the pieces that the cuts make; what is written is kept,
// with markers where the connection ended its side. A closed stream ends when its input does; an
// open one has each piece arrive only after the reader found nothing more and waited, and its
// peer stays once all is sent, as a client that waits for its reply.
class MemoryStream : public platform::Stream {
  public:
    MemoryStream(std::string input, std::vector<std::size_t> cuts, bool open)
        : input_(std::move(input)), cuts_(std::move(cuts)), open_(open) {}

    Got TryRead(char* data, std::size_t size) override {
        if (!open_) return readClosed(data, size);
        if (at_ == arrived_) return Got::NothingYet();
        const std::size_t n = std::min(size, arrived_ - at_);
        std::copy_n(input_.data() + at_, n, data);
        at_ += n;
        return Got::Bytes(n);
    }
    bool WaitReadable() override {
        if (!open_) return at_ < input_.size();
        if (arrived_ == input_.size()) return false;
        arrived_ = nextCut(arrived_);
        return true;
    }
    bool Write(std::string_view text, bool) override {
        output += text;
        return true;
    }
    bool WriteBoth(std::string_view first, std::string_view second) override {
        output.append(first).append(second);
        return true;
    }
    bool WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
        std::string buf(length, '\0');
        if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(length)) {
            return false;
        }
        output += buf;
        return true;
    }
    void CloseWrite() override { output += "<end>"; }
    void CloseWriteAndLinger() override { output += "<end after error>"; }

    std::string output;

  private:
    // A closed stream's input needs no waiting: the next piece, or its end.
    Got readClosed(char* data, std::size_t size) {
        const std::size_t n = std::min(size, nextCut(at_) - at_);
        std::copy_n(input_.data() + at_, n, data);
        at_ += n;
        return n > 0 ? Got::Bytes(n) : Got::End();
    }

    // Where the piece that holds the byte at from ends.
    std::size_t nextCut(std::size_t from) const {
        for (const std::size_t cut : cuts_) {
            if (cut > from) return std::min(cut, input_.size());
        }
        return input_.size();
    }

    std::string input_;
    std::vector<std::size_t> cuts_;
    bool open_;
    std::size_t at_ = 0;
    std::size_t arrived_ = nextCut(0);  // the end of what has arrived, when open
};

// Says back what it was asked, with a fixed date so that replies can be compared.
void echo(ResponseWriter& w, Request& r) {
    w.Header().set(platform::http::field::date, "Sun, 06 Nov 1994 08:49:37 GMT");
    w.Header().set(platform::http::field::content_type, "text/plain");
    w.Write(std::string(r.msg.method_string()) + " " + r.path + " q=" + r.raw_query +
            " body=" + r.msg.body() + " x-a=" + std::string(r.msg["X-A"]));
}

std::string serve(const std::string& input, std::vector<std::size_t> cuts, bool open = false) {
    MemoryStream stream(input, std::move(cuts), open);
    platform::ConnectionContext context(echo, {});
    testsupport::ServeConnection(stream, context, "127.0.0.1:1");
    return stream.output;
}

const std::string kOk =
    "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain\r\n"
    "Content-Length: ";
const std::string kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request<end after error>";

struct Exchange {
    const char* name;
    std::string request;
    std::string reply;
    // From a client that stays once all is sent, where that differs.
    std::optional<std::string> reply_if_open = std::nullopt;
};

const Exchange kExchanges[] = {
    {"two requests in one go",
     "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b%20c?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
     kOk + "20\r\n\r\nGET /a q= body= x-a=" + kOk + "25\r\n\r\nGET /b c q=q=1 body= x-a="},
    {"body by length", "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
     kOk + "26\r\n\r\nPOST /f q= body=hello x-a="},
    {"chunked body with an extension and a trailer",
     "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
     "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n",
     kOk + "26\r\n\r\nPOST /c q= body=abcde x-a="},
    {"expecting 100-continue",
     "POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
     "HTTP/1.1 100 Continue\r\n\r\n" + kOk + "23\r\n\r\nPOST /e q= body=hi x-a="},
    {"folded field", "GET /f HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n",
     kOk + "23\r\n\r\nGET /f q= body= x-a=a b"},
    {"HTTP/1.0 closes after one", "GET /old HTTP/1.0\r\n\r\nGET /unread HTTP/1.0\r\n\r\n",
     "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: "
     "text/plain\r\nContent-Length: 22\r\n\r\nGET /old q= body= x-a=<end>"},
    {"length and chunked together",
     "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
     kBadRequest},
    {"target not a path", "GET x HTTP/1.1\r\nHost: x\r\n\r\n", kBadRequest},
    {"no Host", "GET /x HTTP/1.1\r\n\r\n", kBadRequest},
    {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
     kBadRequest},
    {"unknown expectation", "GET /x HTTP/1.1\r\nHost: x\r\nExpect: other\r\n\r\n",
     "HTTP/1.1 417 Expectation Failed\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Connection: close\r\nContent-Length: 22\r\n\r\n417 Expectation Failed<end after error>"},
    {"space in a field name", "GET /x HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", kBadRequest},
    {"the request stops in its body: no reply",
     "POST /short HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nhalf", ""},
    {"the head is cut short by the end", "GET /x HTTP/1.1\r\nHost: x\r\n", kBadRequest, ""},
};

// Every request of the table gets its reply whether it arrives whole, cut anywhere in two, or
// one byte at a time, and whether the reader finds each piece at once or must wait for it: the
// reader keeps no state in the pieces it was given, and loses none of what it held while waiting.
TEST(ServeConnection, RepliesAlikeWhereverTheInputIsCut) {
    for (const bool open : {false, true}) {
        for (const auto& e : kExchanges) {
            SCOPED_TRACE(std::string(e.name) + (open ? ", client stays" : ""));
            const std::string& reply = open && e.reply_if_open ? *e.reply_if_open : e.reply;
            ASSERT_EQ(serve(e.request, {}, open), reply);
            for (std::size_t cut = 1; cut < e.request.size(); ++cut) {
                SCOPED_TRACE(cut);
                ASSERT_EQ(serve(e.request, {cut}, open), reply);
            }
            std::vector<std::size_t> every_byte(e.request.size());
            for (std::size_t i = 0; i < e.request.size(); ++i) every_byte[i] = i + 1;
            EXPECT_EQ(serve(e.request, every_byte, open), reply);
        }
    }
}

}  // namespace
