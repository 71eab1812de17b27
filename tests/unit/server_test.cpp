/*
 * Runs an HttpServer on loopback TCP sockets and checks the bytes it sends back. The fixture
 * starts a server on a free port with a thread in Serve, and closes it before joining that thread.
 * Tests send raw requests through Client, split what arrives with parseReplies, and read the
 * "key=value" lines in which testHandler echoes the request it saw; an X-Action header makes it
 * fail, stream or serve a file instead. Many cases send a second request behind the first, so that
 * a missing or garbled second reply shows where the server lost its place in the stream. Tests of
 * threads and of listening addresses build servers of their own.
 */
#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "platform/http/connection_table.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/serve_mux.hpp"
#include "platform/sys/blocking.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Request;
using platform::ResponseWriter;
using platform::UniqueFd;
using testclient::Client;
using testclient::parseReplies;
using testclient::Reply;
namespace http = platform::http;

// Returns the value of the first pair with this key and an equals sign, without percent-decoding
// it. For "off=3&len=5" and key "len", the pair "off=3" does not match, six characters are
// dropped, and "5" comes back. A missing key and an empty value both give an empty string.
std::string queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The second test keeps out a bare key such as "n". There the find gives npos, and npos +
        // 1 wraps to 0, so the key itself would be returned as its value.
        if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos) {
            return std::string(pair.substr(pair.find('=') + 1));
        }
        // After the last pair amp is npos, and amp + 1 would wrap to 0: nothing would be removed
        // and the loop would never end.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

// A file the "file" action serves from.
std::string& testFilePath() {
    // Shared by the whole process, so connection threads can read it without reference to a
    // fixture. HttpServerFileTest sets it in SetUp, before its test sends a request.
    static std::string path;
    return path;
}

// The handler of every in-process server here. It holds no state of a test, since connection
// threads may outlive the test that started them. The X-Action header picks what it does.
void testHandler(ResponseWriter& w, Request& r) {
    // An absent header gives an empty action, which like an unknown name falls through to the echo
    // at the end.
    const std::string action(r.msg["X-Action"]);
    if (action == "panic") throw std::runtime_error("handler exploded");
    // An int is not a std::exception and has no message, so this takes the path where the server
    // can report only an unknown exception.
    if (action == "panic-int") throw 42;
    if (action == "bad-status") {
        // 42 is no three-digit status code. The call is expected to end like a handler that
        // throws, so the return below is not what finishes this case.
        w.WriteHeader(42);
        return;
    }
    if (action == "status") {
        w.WriteHeader(static_cast<unsigned>(std::stoi(queryValue(r.raw_query, "code"))));
        // Tests ask for 204 and 304, which may not carry a body. If this text reached the wire, it
        // would be read as the start of the next reply.
        w.Write("must not be sent");
        return;
    }
    if (action == "declared-length") {
        // The declared length is independent of the body, so a test can make it too long, too
        // short or empty. An empty value is expected to leave no Content-Length in the reply.
        w.Header().set(http::field::content_length, queryValue(r.raw_query, "n"));
        w.Write(queryValue(r.raw_query, "body"));
        return;
    }
    if (action == "inject") {
        // The line break inside the value would start a second header if it were sent as it is.
        w.Header().set("X-Test", "a\r\nSet-Cookie: evil=1");
        w.Write("ok");
        return;
    }
    if (action == "stream") {
        // "<", the file part, ">", from a file opened once for the whole body.
        auto fd = std::make_shared<UniqueFd>(::open(testFilePath().c_str(), O_RDONLY | O_CLOEXEC));
        if (!*fd) throw std::runtime_error("test file missing");
        const std::uint64_t off = std::stoull(queryValue(r.raw_query, "off"));
        const std::uint64_t len = std::stoull(queryValue(r.raw_query, "len"));
        // The length is given up front: the two brackets plus the file part, so len=5 makes 7. The
        // callback holds a share of the descriptor, which keeps the file open for as long as the
        // callback exists, even after this function has returned.
        w.SetStreamBody(
            {len + 2, [fd, off, len](platform::BodySink& sink, const platform::StreamBody::Wake&) {
                 const bool ok =
                     sink.Write("<") && sink.WriteFile(fd->get(), off, len) && sink.Write(">");
                 // The writes above are joined with &&, so after one fails the rest are not tried.
                 // The step must then report a failure, because the promised length can no longer
                 // be reached.
                 return ok ? platform::StreamStep::kEnd : platform::StreamStep::kFailed;
             }});
        return;
    }
    if (action == "file") {
        const int fd = ::open(testFilePath().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("test file missing");
        w.Header().set(http::field::content_type, "application/octet-stream");
        // The descriptor's ownership goes into the body, together with the offset and the length
        // to send from it.
        w.SetFileBody({UniqueFd(fd), std::stoull(queryValue(r.raw_query, "off")),
                       std::stoull(queryValue(r.raw_query, "len"))});
        return;
    }
    std::string out;
    // One "key=value" line for each thing the server filled in, read back by echoField. The path
    // line must stay ahead of raw_path: a search for "path=" also matches inside "raw_path=", and
    // the first match counts.
    out += "method=" + std::string(r.msg.method_string()) + "\n";
    out += "path=" + r.path + "\n";
    out += "raw_path=" + r.raw_path + "\n";
    out += "query=" + r.raw_query + "\n";
    out += "remote=" + r.remote_addr + "\n";
    out += "body_size=" + std::to_string(r.msg.body().size()) + "\n";
    out += "too_large=" + std::to_string(r.body_too_large) + "\n";
    // Cut to 64 bytes so that a body of several megabytes is not sent back. body_size above still
    // gives the full size.
    out += "body=" + r.msg.body().substr(0, 64) + "\n";
    w.Write(out);
}

// Takes the text from the first "key=" to the end of that line. "<missing>" sets a field that is
// not there apart from one that is empty, which matters where an empty value is what the test
// wants.
std::string echoField(const std::string& body, const std::string& key) {
    const auto at = body.find(key + "=");
    if (at == std::string::npos) return "<missing>";
    const auto start = at + key.size() + 1;
    return body.substr(start, body.find('\n', start) - start);
}

// Points standard error at a file while it lives.
class StderrCapture {
  public:
    StderrCapture() {
        // Pushes out text buffered earlier, so that it goes to the old standard error and not into
        // the capture.
        std::fflush(stderr);
        char name[] = "/tmp/http-server-stderr-XXXXXX";
        // The file loses its name right after this, so it lives only through its descriptors and
        // leaves nothing to clean up, even if the process dies.
        file_.reset(::mkostemp(name, O_CLOEXEC));
        ::unlink(name);
        // The copy has to be taken before dup2 replaces descriptor 2, or there would be nothing
        // left to restore.
        saved_.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
        ::dup2(file_.get(), STDERR_FILENO);
    }
    ~StderrCapture() { ::dup2(saved_.get(), STDERR_FILENO); }
    // A copy would put standard error back when it was destroyed, ending the capture while the
    // original still lives.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string Text() const {
        std::string text;
        char buf[4096];
        off_t off = 0;
        // Reads at an offset of its own. file_ and standard error share one file position after
        // dup2, so a plain read would move the place where the server writes next. The loop stops
        // at the end of the file or on an error.
        for (ssize_t n; (n = ::pread(file_.get(), buf, sizeof buf, off)) > 0; off += n) {
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

    // Polls for needle with a deadline, as the server writes from its own thread.
    bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = 5s) const {
        // Reads the whole file again on each try, so a line that was half written at one look is
        // found at a later one.
        return testsupport::WaitUntil([&] { return Text().find(needle) != std::string::npos; },
                                      timeout, 5ms);
    }

  private:
    // The capture file, also open as descriptor 2 while the object lives.
    UniqueFd file_;
    // The standard error from before, put back by the destructor.
    UniqueFd saved_;
};

// As the daemon's main does: a client gone mid-reply must cost a failed write, not the process.
const bool kSigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    // The bool exists so that an initializer can make the call during static initialization,
    // before a test starts.
    return true;
}();

// Gives a test its own server, port and serving thread. SetUp listens before it starts the thread,
// so the port is known and clients can connect from the moment the test body begins.
class HttpServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<platform::HttpServer>(testHandler);
        // Port 0 lets the kernel choose a free port, and Listen returns the one chosen. Tests can
        // then run side by side without agreeing on a number.
        port_ = server_->Listen("127.0.0.1:0");
        // The thread borrows the server by raw pointer. This holds because TearDown joins the
        // thread while server_ still owns the object.
        serving_ = std::thread([s = server_.get()] { s->Serve(); });
    }

    void TearDown() override {
        // Closing comes first because it is what ends Serve. Joining first would wait for a thread
        // that has no reason to stop.
        server_->Close();
        serving_.join();
    }

    // Sends bytes on a fresh connection and returns all the server sends until it closes.
    std::string exchange(std::string_view bytes, bool* closed = nullptr) {
        // The bytes have to lead the server to close, by asking for it or by being refused. On a
        // connection kept alive, ReadToClose would have no close to wait for.
        Client c(port_);
        EXPECT_TRUE(c.connected());
        c.Send(bytes);
        std::string out = c.ReadToClose();
        if (closed) *closed = c.closed();
        return out;
    }

    // Asks for a close so that exchange ends with the reply. extra_headers goes in as it stands,
    // so each header in it needs its own line end.
    Reply get(const std::string& target, const std::string& extra_headers = "") {
        const auto replies = parseReplies(exchange("GET " + target + " HTTP/1.1\r\nHost: t\r\n" +
                                                   extra_headers + "Connection: close\r\n\r\n"));
        // With no reply at all an empty Reply is returned, since front on an empty vector is
        // undefined.
        return replies.empty() ? Reply{} : replies.front();
    }

    std::unique_ptr<platform::HttpServer> server_;
    unsigned short port_ = 0;
    // Joined in TearDown: destroying a thread that is still joinable would end the process.
    std::thread serving_;
};

TEST_F(HttpServerTest, HandlerThatThrowsLosesItsConnectionWithoutReplyAndOthersGoOn) {
    StderrCapture err;

    // An idle keep-alive connection opened before the failure.
    Client idle(port_);
    idle.Send("GET /before HTTP/1.1\r\nHost: t\r\n\r\n");
    // Having its reply, this connection now sits between requests while the failures below happen
    // on others. It is used again at the end of the test.
    idle.ReadUntil([](const std::string& s) { return parseReplies(s).size() == 1; });

    struct Case {
        std::string action;
        std::string want_text;
    };
    const Case cases[] = {
        {"panic", "handler exploded"},
        {"panic-int", "unknown exception"},
        {"bad-status", "invalid WriteHeader code 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        Client failing(port_);
        ASSERT_TRUE(failing.connected());
        // The second request would be served if the connection survived the first.
        failing.Send("GET /x HTTP/1.1\r\nHost: t\r\nX-Action: " + c.action +
                     "\r\n\r\nGET /y HTTP/1.1\r\nHost: t\r\n\r\n");
        // Empty output covers both requests: the failing one gets no error reply, and the one
        // behind it is not served either.
        EXPECT_EQ(failing.ReadToClose(), "");
        EXPECT_TRUE(failing.closed());
        // The log line names the client's own address, so its port ties the line to this very
        // connection and not to an earlier case.
        const std::string line =
            "http: panic serving 127.0.0.1:" + std::to_string(failing.LocalPort()) + ": " +
            c.want_text + "\n";
        EXPECT_TRUE(err.WaitFor(line)) << err.Text();

        // A new connection after each failure shows that the server goes on accepting and serving.
        const Reply next = get("/next");
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(echoField(next.body, "path"), "/next");
    }
    // The line is followed by a trace.
    const std::string text = err.Text();
    // The first case's message is where its trace begins. "0#" marks the first frame, and it is
    // looked for from that point on.
    const auto first = text.find("handler exploded\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("0#", first), std::string::npos) << text;

    idle.Send("GET /after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const auto replies = parseReplies(idle.ReadToClose());
    // The text read so far includes the reply to "/before", so two replies are expected and the
    // new one has index 1.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(echoField(replies[1].body, "path"), "/after");
}

// A request the server must refuse, with the status and the exact body of the refusal. The body
// equals the status line's code and reason, with no newline.
struct FramingCase {
    std::string name;
    std::string bytes;
    int want_status;
    std::string want_body;  // for the server's own error replies
};

TEST_F(HttpServerTest, ClosesAfterRefusingWhatItCannotFrameOrParse) {
    // 1 KiB over the limit for the header as a whole, which is answered with 431, where malformed
    // input gets 400.
    const std::string big_header(platform::kMaxHeaderBytes + 1024, 'a');
    // Lengths that contradict each other or cannot be read give 400, and a transfer coding other
    // than a single chunked gives 501, even with a Content-Length beside it. In these cases the
    // end of the body is in doubt, and reading on could take body bytes for a new request. The
    // Host rows need no such doubt: a missing, repeated or malformed Host is refused in the same
    // way.
    const FramingCase cases[] = {
        {"chunked then Content-Length",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         400, "400 Bad Request"},
        {"Content-Length then chunked",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         400, "400 Bad Request"},
        {"two different Content-Length",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400,
         "400 Bad Request"},
        {"Content-Length list that disagrees",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5, 6\r\n\r\nhello!", 400,
         "400 Bad Request"},
        {"Content-Length not a number",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5x\r\n\r\nhello", 400, "400 Bad Request"},
        {"gzip", "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
         "501 Not Implemented"},
        {"gzip, chunked",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
         "501 Not Implemented"},
        {"gzip with Content-Length",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
         501, "501 Not Implemented"},
        {"identity", "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 501,
         "501 Not Implemented"},
        {"gzip then chunked in two fields",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"
         "0\r\n\r\n",
         501, "501 Not Implemented"},
        {"chunked twice",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"
         "0\r\n\r\n",
         501, "501 Not Implemented"},
        {"bad chunk size",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
         "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         400, "400 Bad Request"},
        {"oversized header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big_header + "\r\n\r\n", 431,
         "431 Request Header Fields Too Large"},
        {"garbage line", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
        {"no target", "GET HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
        {"unknown protocol", "GET / FTP/1.1\r\n\r\n", 400, "400 Bad Request"},
        {"header without colon", "GET / HTTP/1.1\r\nHost: t\r\nNoColonHere\r\n\r\n", 400,
         "400 Bad Request"},
        {"space before colon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400, "400 Bad Request"},
        {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
        {"cut percent escape", "GET /a%2 HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
        {"lone percent", "GET /% HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
        {"relative target", "GET abc HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
        {"empty scheme", "GET :/x HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
        {"bad port in absolute target", "GET http://host:abc/x HTTP/1.1\r\nHost: t\r\n\r\n", 400,
         "400 Bad Request"},
        {"unclosed IP literal", "GET http://[::1/x HTTP/1.1\r\nHost: t\r\n\r\n", 400,
         "400 Bad Request"},
        {"HTTP/2.0 on a plain connection", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400,
         "400 Bad Request"},
        {"unknown expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: teapot\r\n\r\n", 417,
         "417 Expectation Failed"},
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request"},
        {"HTTP/1.0 with two Host fields", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400,
         "400 Bad Request"},
        {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "400 Bad Request"},
        {"Host with a space", "GET / HTTP/1.1\r\nHost: x y\r\n\r\n", 400, "400 Bad Request"},
        {"Host with a tab", "GET / HTTP/1.1\r\nHost: x\ty\r\n\r\n", 400, "400 Bad Request"},
        {"Host with userinfo", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", 400, "400 Bad Request"},
        {"Host with a bad port", "GET / HTTP/1.1\r\nHost: h:8o\r\n\r\n", 400, "400 Bad Request"},
        {"Host with an unclosed IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400,
         "400 Bad Request"},
        {"HTTP/1.0 with a bad Host", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", 400, "400 Bad Request"},
        {"absolute target with a bad Host", "GET http://h/ HTTP/1.1\r\nHost: a b\r\n\r\n", 400,
         "400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        // A well-formed request after the bad one must not be answered.
        const std::string raw =
            exchange(c.bytes + "GET /after HTTP/1.1\r\nHost: t\r\n\r\n", &closed);
        EXPECT_TRUE(closed);
        const auto replies = parseReplies(raw);
        // Two replies would mean that "/after", or bytes of the refused body, had been taken for a
        // request.
        ASSERT_EQ(replies.size(), 1u) << raw;
        EXPECT_EQ(replies[0].status, c.want_status);
        EXPECT_EQ(replies[0].body, c.want_body);
        EXPECT_EQ(replies[0].Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(replies[0].Header("connection"), "close");
    }
}

// The parser needs such a line whole, so without a ceiling the server would go on reading it
// into memory for as long as the client sends.
TEST_F(HttpServerTest, LineOutgrowingTheReadBufferIsRefusedBeforeItEnds) {
    // One byte more than the read buffer may hold, so the line cannot fit however it goes on.
    // Zeros are valid in all three places: as digits of a chunk size, in an extension's value and
    // in a trailer's value.
    const std::string endless(platform::kMaxReadBufferBytes + 1, '0');
    const std::string chunked = "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        int want_status;
    };
    const Case cases[] = {
        {"chunk size", chunked + "1" + endless, 400},
        {"chunk extension", chunked + "5;ext=" + endless, 400},
        {"trailer", chunked + "0\r\nX-Trailer: " + endless, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(port_);
        ASSERT_TRUE(client.connected());
        // No line end is sent and the client stays open, so a server waiting for the rest of the
        // line would never answer, and the read below would run into its five seconds.
        client.Send(c.bytes);
        const std::string raw =
            client.ReadUntil([](const std::string& s) { return !parseReplies(s).empty(); }, 5s);
        const auto replies = parseReplies(raw);
        ASSERT_EQ(replies.size(), 1u) << raw.substr(0, 200);
        EXPECT_EQ(replies[0].status, c.want_status);
        EXPECT_EQ(replies[0].Header("connection"), "close");
        // The refusal must also end the connection from the server's side, as the client has not
        // closed its own.
        client.ReadToClose(5s);
        EXPECT_TRUE(client.closed());
    }
}

TEST_F(HttpServerTest, AcceptsTheFramingsItUnderstands) {
    std::string near_limit;  // header fields filling the header to 1 KiB below the limit
    // A full filler line takes 60010 bytes: 8 for the name, colon and space, 60000 for the value
    // and 2 for the line end. Lines are added while another one still leaves 1024 bytes below the
    // limit. Using several lines keeps any single field well under the size refused in the test of
    // over-long fields.
    while (near_limit.size() + 1024 + 60010 < platform::kMaxHeaderBytes) {
        near_limit += "X-Fill: " + std::string(60000, 'a') + "\r\n";
    }
    // The last line takes up the remainder. With its 10 bytes of name and line end, the filler
    // comes to 1014 bytes below the limit, which leaves room for the request line, the Host field
    // and the closing blank line.
    near_limit +=
        "X-Fill: " + std::string(platform::kMaxHeaderBytes - 1024 - near_limit.size(), 'a') +
        "\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::string want_body_field;
    };
    // In the chunked row "hel" and "lo" make up "hello"; the chunk extension and the trailer must
    // be read past without getting into the body. The repeated Content-Length is accepted because
    // both values agree, unlike the pair 5 and 6 in the refusal table.
    const Case cases[] = {
        {"Content-Length", "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
         "hello"},
        {"the same Content-Length twice",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         "hello"},
        {"chunked",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nhel\r\n2;ext=1\r\nlo\r\n0\r\nTrailer: x\r\n\r\n",
         "hello"},
        {"chunked in other case",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         "hello"},
        {"no body", "GET /x HTTP/1.1\r\nHost: t\r\n\r\n", ""},
        {"empty Host", "GET /x HTTP/1.1\r\nHost:\r\n\r\n", ""},
        {"Host with an address and a port", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:38881\r\n\r\n", ""},
        {"Host with an IPv6 literal", "GET /x HTTP/1.1\r\nHost: [::1]:38881\r\n\r\n", ""},
        {"Host with escapes and sub-delimiters",
         "GET /x HTTP/1.1\r\nHost: caf%C3%A9.example:80\r\n\r\n", ""},
        {"headers just under the limit", "GET /x HTTP/1.1\r\nHost: t\r\n" + near_limit + "\r\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each is followed by a second request, which must be read where the first one ends.
        const std::string raw =
            exchange(c.bytes + "GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        const auto replies = parseReplies(raw);
        ASSERT_EQ(replies.size(), 2u) << raw.substr(0, 300);
        EXPECT_EQ(replies[0].status, 200);
        EXPECT_EQ(echoField(replies[0].body, "body"), c.want_body_field);
        // If the end of the first body were misjudged by even one byte, the second request line
        // would not parse and this path would not come back.
        EXPECT_EQ(echoField(replies[1].body, "path"), "/second");
    }
}

TEST_F(HttpServerTest, FieldLongerThanBeastCanStoreIsRefusedNotACrash) {
    // 70 KiB is 71680 bytes, more than the 65535 that a 16-bit size can express. The three
    // requests put it in a header value, in a header name and in a trailer, the last of which is
    // parsed only after the head and the body.
    const std::string value(70 << 10, 'v');
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + value + "\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: t\r\nX-" + value + ": v\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Long: " + value +
            "\r\n\r\n",
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.substr(0, 40));
        bool closed = false;
        const auto replies = parseReplies(exchange(request, &closed));
        EXPECT_TRUE(closed);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 431);
        // Asked on a new connection, to show that the process and its accepting loop outlived the
        // refusal.
        EXPECT_EQ(get("/still-here").status, 200);
    }
}

TEST_F(HttpServerTest, BodyOverTheLimitIsDrainedAndTheConnectionStaysInStep) {
    const std::string at_limit(platform::kMaxBodyBytes, 'b');
    const std::string over_limit(platform::kMaxBodyBytes + 1, 'b');
    std::string chunked_over;
    // Sends chunks of 1 MiB, 100000 in hexadecimal. Because the comparison is <=, one chunk more
    // is sent than a limit of whole mebibytes holds: a limit of 10 MiB would get 11 chunks. No
    // Content-Length warns the server, so it finds out while reading.
    for (std::size_t sent = 0; sent <= platform::kMaxBodyBytes; sent += 1 << 20) {
        chunked_over += "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
    }
    chunked_over += "0\r\n\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::string want_size;
        std::string want_too_large;
    };
    const Case cases[] = {
        {"exactly the limit",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(at_limit.size()) +
             "\r\n\r\n" + at_limit,
         std::to_string(platform::kMaxBodyBytes), "0"},
        {"one byte over",
         "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(over_limit.size()) +
             "\r\n\r\n" + over_limit,
         "0", "1"},
        {"chunked over",
         "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_over, "0",
         "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto replies = parseReplies(
            exchange(c.bytes + "GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].status, 200);
        // A body over the limit still reaches the handler, but empty and with body_too_large set.
        // The status stays 200 here because testHandler only echoes the flag.
        EXPECT_EQ(echoField(replies[0].body, "body_size"), c.want_size);
        EXPECT_EQ(echoField(replies[0].body, "too_large"), c.want_too_large);
        // The oversized body was read to its end and dropped; otherwise its remaining bytes would
        // stand where this request is expected.
        EXPECT_EQ(echoField(replies[1].body, "path"), "/second");
    }
}

// Three clients hold most of the budget with bodies they have all but finished sending: a fourth
// big body waits until one of them goes (or they have stood still long enough to yield), while
// small requests are served meanwhile.
TEST_F(HttpServerTest, BigBodiesWaitForRoomWhileSmallOnesDoNot) {
    // The test rests on three full bodies fitting the budget and a fourth not. A change of either
    // limit that breaks this stops the build here, before the test can pass without testing
    // anything.
    static_assert(3 * platform::kMaxBodyBytes <= platform::kMaxBufferedBodyBytes &&
                  4 * platform::kMaxBodyBytes > platform::kMaxBufferedBodyBytes);
    const std::string head = "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                             std::to_string(platform::kMaxBodyBytes) + "\r\n\r\n";
    const std::string body(platform::kMaxBodyBytes, 'b');
    std::vector<std::unique_ptr<Client>> holders;
    // When the first holder stopped sending: from then on it may yield its room.
    std::chrono::steady_clock::time_point stalled_at;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<Client>(port_));
        // With a small send buffer, a finished send means that the server has read most of it.
        holders.back()->SetSendBuffer(64 << 10);
        // substr(1) leaves out one byte of the promised length. The server has to go on waiting
        // for it, so the request stays unfinished and keeps its room.
        ASSERT_TRUE(holders.back()->Send(head + body.substr(1)));
        if (i == 0) stalled_at = std::chrono::steady_clock::now();
    }
    Client waiting(port_);
    // The server may leave this body unread for some time, so sending has to be allowed to stall
    // much longer than usual.
    waiting.SetSendTimeout(30s);
    // Sent from a thread of its own, because Send can block while the server is not reading, and
    // the small request has to go out in the meantime.
    std::thread sender([&] { waiting.Send(head + body); });
    const auto answered = [](const std::string& s) { return !parseReplies(s).empty(); };

    const auto small = parseReplies(exchange(
        "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"));
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(echoField(small[0].body, "body"), "hello");
    // Looks for half a second for a reply that should not come yet. The result is judged only if
    // the holders were still within their stall time.
    const bool early = answered(waiting.ReadUntil(answered, 500ms));
    // Past that, the stalled holders may have yielded already.
    if (std::chrono::steady_clock::now() - stalled_at < platform::ConnectionTable::kBodyStall) {
        EXPECT_FALSE(early);
    }

    // Dropping one holder frees the room of one body, which is what the waiting client needs.
    holders.front()->Close();
    const auto replies = parseReplies(waiting.ReadUntil(answered, 20s));
    sender.join();
    ASSERT_EQ(replies.size(), 1u);
    // The full size shows that the body was held back and then read whole, not cut short or
    // refused.
    EXPECT_EQ(echoField(replies[0].body, "body_size"), std::to_string(platform::kMaxBodyBytes));
}

// What has arrived is served without waiting for the client to send more: a burst of pipelined
// requests larger than one read, then a body sent whole that takes more than one turn to read,
// each followed by silence until the replies are in.
TEST_F(HttpServerTest, BytesAlreadyArrivedNeedNoMoreToBeServed) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    c.SetSendTimeout(5s);
    // Each request as long as a read of an empty buffer, so that reads end where requests do.
    constexpr int kBurst = 300;
    // 300 requests of 512 bytes make 153600 bytes in one send.
    constexpr std::size_t kRequestBytes = 512;
    std::string burst;
    for (int i = 0; i < kBurst; ++i) {
        std::string request = "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nX-Pad: ";
        // The 4 stands for the line end and blank line added below. For "/n0" the text so far has
        // 34 bytes, so 474 are padded, and 34 + 474 + 4 = 512.
        request.append(kRequestBytes - request.size() - 4, 'p');
        burst += request + "\r\n\r\n";
    }
    ASSERT_TRUE(c.Send(burst));
    // Counts status lines in the raw text, so the predicate need not parse all the replies again
    // after each read.
    const auto count = [](const std::string& got) {
        std::size_t n = 0;
        for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos;
             at = got.find("HTTP/1.1 200", at + 1)) {
            ++n;
        }
        return n;
    };
    auto replies =
        parseReplies(c.ReadUntil([&](const std::string& got) { return count(got) == kBurst; }, 5s));
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kBurst));
    // The last reply belongs to the last request, "/n299": pipelined requests are answered in the
    // order they were sent.
    EXPECT_EQ(echoField(replies.back().body, "path"), "/n" + std::to_string(kBurst - 1));

    // 8 MiB has to stay within kMaxBodyBytes, or the handler would report a size of 0.
    const std::string body(8 << 20, 'b');
    ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
    replies = parseReplies(
        c.ReadUntil([&](const std::string& got) { return count(got) == kBurst + 1; }, 5s));
    // The text includes the burst's replies from before, so 301 are expected and the new one is at
    // the back.
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kBurst + 1));
    EXPECT_EQ(echoField(replies.back().body, "body_size"), std::to_string(body.size()));
}

TEST_F(HttpServerTest, KeepAliveFollowsTheRequest) {
    struct Case {
        std::string name;
        std::string bytes;
        std::size_t want_replies;
        std::string want_connection;  // of the first reply
    };
    const std::string second = "GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    // HTTP/1.1 stays open unless told to close, and the reply then has no Connection header.
    // HTTP/1.0 closes unless asked to keep alive, and only when that is granted does the reply say
    // "keep-alive". With Transfer-Encoding the HTTP/1.0 wish is not granted: the request is
    // answered, but the second one is not.
    const Case cases[] = {
        {"HTTP/1.1 pipelined", "GET /first HTTP/1.1\r\nHost: t\r\n\r\n" + second, 2, ""},
        {"HTTP/1.1 close", "GET /first HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" + second,
         1, "close"},
        {"HTTP/1.0", "GET /first HTTP/1.0\r\n\r\n" + second, 1, ""},
        {"HTTP/1.0 keep-alive", "GET /first HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + second, 2,
         "keep-alive"},
        {"HTTP/1.0 keep-alive with Transfer-Encoding is answered, then closed",
         "POST /first HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n" +
             second,
         1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        const std::string raw = exchange(c.bytes, &closed);
        EXPECT_TRUE(closed);
        const auto replies = parseReplies(raw);
        ASSERT_EQ(replies.size(), c.want_replies) << raw;
        EXPECT_EQ(echoField(replies[0].body, "path"), "/first");
        EXPECT_EQ(replies[0].Header("connection"), c.want_connection);
        if (c.want_replies == 2) {
            EXPECT_EQ(echoField(replies[1].body, "path"), "/second");
        }
        // The reply's version must follow the first request's. The comparison asks whether
        // "HTTP/1.0" stands before the first line end, that is, in the first request line, since
        // the second request is HTTP/1.1 in all the rows.
        EXPECT_EQ(raw.substr(0, 9),
                  c.bytes.find("HTTP/1.0") < c.bytes.find("\r\n") ? "HTTP/1.0 " : "HTTP/1.1 ");
    }
}

TEST_F(HttpServerTest, FillsPathEscapedPathAndQueryFromTheTarget) {
    struct Case {
        std::string method;
        std::string target;
        std::string want_path;
        // Wanted only where escaping the path again would not give back what was sent. "/a%20b"
        // becomes "/a b" and escapes to the same text, so it stays empty; "/a%2Fb" becomes "/a/b",
        // which would escape to "/a/b", so the sent form is kept. Lower-case "%c3%a9" counts as
        // different too.
        std::string want_raw_path;
        std::string want_query;
    };
    // The query is passed on without decoding or checking, so "%zz" is fine there although it is
    // refused in a path. An absolute target without a path and a CONNECT authority both leave the
    // path empty.
    const Case cases[] = {
        {"GET", "/web/app.js", "/web/app.js", "", ""},
        {"GET", "/a%20b", "/a b", "", ""},
        {"GET", "/a%2Fb", "/a/b", "/a%2Fb", ""},
        {"GET", "/%41", "/A", "/%41", ""},
        {"GET", "/%C3%A9", "/\xc3\xa9", "", ""},
        {"GET", "/%c3%a9", "/\xc3\xa9", "/%c3%a9", ""},
        {"GET", "/\xc3\xa9", "/\xc3\xa9", "/\xc3\xa9", ""},
        {"GET", "/a+b", "/a+b", "", ""},
        {"GET", "/a%3Fb?c=d", "/a?b", "", "c=d"},
        {"GET", "/p?", "/p", "", ""},
        {"GET", "/p?a=1?b=%zz&c", "/p", "", "a=1?b=%zz&c"},
        {"GET", "//double/slash", "//double/slash", "", ""},
        {"GET", "http://example.com/x/y?q=1", "/x/y", "", "q=1"},
        {"GET", "HTTP://example.com:8080", "", "", ""},
        {"GET", "http://user@[::1]:80/v6", "/v6", "", ""},
        {"CONNECT", "example.com:443", "", "", ""},
        {"CONNECT", "/tunnel", "/tunnel", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto replies = parseReplies(exchange(
            c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(echoField(replies[0].body, "path"), c.want_path);
        EXPECT_EQ(echoField(replies[0].body, "raw_path"), c.want_raw_path);
        EXPECT_EQ(echoField(replies[0].body, "query"), c.want_query);
        // Only the address is compared, as exchange keeps its client, and so the client's port, to
        // itself.
        EXPECT_TRUE(echoField(replies[0].body, "remote").starts_with("127.0.0.1:"));
    }
}

TEST_F(HttpServerTest, ReplyCarriesLengthDateAndSniffedType) {
    const Reply r = get("/x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    // testHandler sets no type for the echo, so this one was worked out from the text.
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    // Checks the shape of an HTTP date, in GMT and with two-digit days, and not the time itself.
    EXPECT_TRUE(std::regex_match(
        r.Header("date"),
        std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
        << r.Header("date");
    EXPECT_EQ(r.Header("connection"), "close");
}

TEST_F(HttpServerTest, HeadAndBodilessStatusesSendNoBody) {
    // Each reply is followed by another on the same connection: a stray body byte would
    // break the second.
    struct Case {
        std::string name;
        std::string request;
        int want_status;
        std::string want_length;  // "" for none
        bool want_type;           // sniffed from what the handler wrote, where a body may be
    };
    // "<echo>" stands for any length above zero, because the size of the echoed text is not fixed.
    // In the two declared-length rows nothing is written, so there is nothing to sniff a type
    // from. For 204 and 304 the text the handler writes must count for neither length nor type.
    const Case cases[] = {
        {"HEAD of a written body", "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n", 200, "<echo>", true},
        {"HEAD with a declared length",
         "HEAD /x?n=1234 HTTP/1.1\r\nHost: t\r\nX-Action: declared-length\r\n\r\n", 200, "1234",
         false},
        {"HEAD of nothing",
         "HEAD /x?n=&body= HTTP/1.1\r\nHost: t\r\nX-Action: declared-length\r\n\r\n", 200, "",
         false},
        {"204", "GET /x?code=204 HTTP/1.1\r\nHost: t\r\nX-Action: status\r\n\r\n", 204, "", false},
        {"304", "GET /x?code=304 HTTP/1.1\r\nHost: t\r\nX-Action: status\r\n\r\n", 304, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw =
            exchange(c.request + "GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        // The flag marks the first reply as having no body, whatever length it declares. Otherwise
        // the parser would take the second reply for the body of the first.
        const auto replies = parseReplies(raw, {true});
        ASSERT_EQ(replies.size(), 2u) << raw;
        EXPECT_EQ(replies[0].status, c.want_status);
        if (c.want_length == "<echo>") {
            EXPECT_GT(std::stoul(replies[0].Header("content-length")), 0u);
        } else {
            EXPECT_EQ(replies[0].Header("content-length"), c.want_length);
            // Header gives an empty string for an absent field, so only Has can tell a missing
            // Content-Length from an empty one.
            EXPECT_EQ(replies[0].Has("content-length"), !c.want_length.empty());
        }
        EXPECT_EQ(replies[0].Has("content-type"), c.want_type);
        EXPECT_EQ(echoField(replies[1].body, "path"), "/second");
    }
}

TEST_F(HttpServerTest, DeclaredLengthIsKeptAndNeverOverrun) {
    // Longer than written: the reply cannot be completed, so the connection ends after it.
    bool closed = false;
    std::string raw = exchange(
        "GET /x?n=10&body=abc HTTP/1.1\r\nHost: t\r\nX-Action: declared-length\r\n\r\n"
        "GET /second HTTP/1.1\r\nHost: t\r\n\r\n",
        &closed);
    EXPECT_TRUE(closed);
    // The raw text is searched instead of parsed, since the reply stays incomplete: it promises 10
    // bytes and only 3 follow.
    EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos);
    // Ending in "abc" shows that the missing 7 bytes were not padded, and that "/second" was not
    // answered where the client still expects body bytes.
    EXPECT_TRUE(raw.ends_with("\r\n\r\nabc")) << raw;

    // Shorter than written: only that much is sent and the connection goes on.
    raw = exchange(
        "GET /x?n=2&body=abcdef HTTP/1.1\r\nHost: t\r\nX-Action: declared-length\r\n\r\n"
        "GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const auto replies = parseReplies(raw);
    ASSERT_EQ(replies.size(), 2u) << raw;
    // With a declared length of 2, "abcdef" is cut to "ab". The other four bytes would otherwise
    // run into the next reply.
    EXPECT_EQ(replies[0].body, "ab");
    EXPECT_EQ(echoField(replies[1].body, "path"), "/second");
}

TEST_F(HttpServerTest, HeaderValuesCannotStartNewHeaders) {
    const std::string raw =
        exchange("GET /x HTTP/1.1\r\nHost: t\r\nX-Action: inject\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw.find("\r\nSet-Cookie"), std::string::npos) << raw;
    // The carriage return and the line feed each become a space, which is why there are two spaces
    // after the "a". The text survives as part of one harmless value.
    EXPECT_NE(raw.find("X-Test: a  Set-Cookie: evil=1\r\n"), std::string::npos) << raw;
}

// Adds a 3 MiB file and a copy of its bytes to the running server of the base fixture, for the
// "file" and "stream" actions.
class HttpServerFileTest : public HttpServerTest {
  protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        char name[] = "/tmp/http-server-file-XXXXXX";
        const int fd = ::mkostemp(name, O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Closes the descriptor when SetUp ends. The file stays under its name, and testHandler
        // opens it anew for each request until TearDown unlinks it.
        UniqueFd owned(fd);
        testFilePath() = name;
        content_.resize(3 << 20);
        // The letters step by 7 modulo 26: a, h, o, v, c and so on. As 7 and 26 have no common
        // factor, the pattern repeats only after 26 bytes, so a reply shifted by a few bytes does
        // not compare equal.
        for (std::size_t i = 0; i < content_.size(); ++i)
            content_[i] = static_cast<char>('a' + i * 7 % 26);
        ASSERT_EQ(::write(fd, content_.data(), content_.size()),
                  static_cast<ssize_t>(content_.size()));
    }
    void TearDown() override {
        ::unlink(testFilePath().c_str());
        HttpServerTest::TearDown();
    }
    std::string content_;
};

TEST_F(HttpServerFileTest, StreamsTheFilePartAsTheBody) {
    struct Case {
        std::size_t off;
        std::size_t len;
    };
    // An empty part, a few bytes from inside, the whole file, and a long part at an uneven offset.
    // The last begins at byte 1048593 and ends at 3145645, 83 bytes before the end of the file, so
    // an error at either end would show.
    const Case cases[] = {{0, 0}, {3, 5}, {0, 3 << 20}, {(1 << 20) + 17, (2 << 20) - 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.off) + " length " + std::to_string(c.len));
        const std::string target =
            "/f?off=" + std::to_string(c.off) + "&len=" + std::to_string(c.len);
        // HEAD and GET go over one connection. The HEAD reply must give the same length without
        // sending the file, or the GET reply would not be found where it belongs.
        const auto replies = parseReplies(
            exchange("HEAD " + target + " HTTP/1.1\r\nHost: t\r\nX-Action: file\r\n\r\n" + "GET " +
                     target +
                     " HTTP/1.1\r\nHost: t\r\nX-Action: file\r\nConnection: close\r\n\r\n"),
            {true});
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].Header("content-length"), std::to_string(c.len));
        EXPECT_EQ(replies[1].Header("content-length"), std::to_string(c.len));
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
        EXPECT_TRUE(replies[1].body == content_.substr(c.off, c.len));
    }
}

TEST_F(HttpServerFileTest, StreamsABodyOfTextAndFileParts) {
    struct Case {
        std::size_t off;
        std::size_t len;
    };
    const Case cases[] = {{0, 0}, {3, 5}, {(1 << 20) + 17, (2 << 20) - 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.off) + " length " + std::to_string(c.len));
        const std::string target =
            "/f?off=" + std::to_string(c.off) + "&len=" + std::to_string(c.len);
        // The brackets show that the text parts and the file part arrive in order. For the empty
        // part the whole body is "<>", with a length of 2.
        const std::string want = "<" + content_.substr(c.off, c.len) + ">";
        // A second request on the connection shows that the body ended where its length said.
        const auto replies = parseReplies(
            exchange("HEAD " + target + " HTTP/1.1\r\nHost: t\r\nX-Action: stream\r\n\r\n" +
                     "GET " + target + " HTTP/1.1\r\nHost: t\r\nX-Action: stream\r\n\r\n" +
                     "GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"),
            {true});
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(replies[0].Header("content-length"), std::to_string(want.size()));
        EXPECT_EQ(replies[1].Header("content-length"), std::to_string(want.size()));
        EXPECT_TRUE(replies[1].body == want);
        EXPECT_EQ(echoField(replies[2].body, "path"), "/second");
    }
}

TEST_F(HttpServerFileTest, SurvivesClientsThatVanish) {
    {
        Client c(port_);  // connects and leaves
    }
    {
        Client c(port_);
        c.Send("GET /x HTTP/1.1\r\nHost:");  // leaves in the middle of a header
    }
    {
        Client c(port_);
        c.Send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nshort");  // and a body
    }
    {
        // Leaves while a large reply is under way.
        Client c(port_);
        // 3145728 bytes is the whole 3 MiB file, more than the client takes before it leaves.
        c.Send("GET /f?off=0&len=3145728 HTTP/1.1\r\nHost: t\r\nX-Action: file\r\n\r\n");
        // Waits for over 1000 bytes, to be sure that the reply has begun when the client goes away
        // at the end of this block.
        c.ReadUntil([](const std::string& s) { return s.size() > 1000; });
    }
    for (int i = 0; i < 3; ++i) {
        // The requests come after all four departures, so a server brought down or blocked by one
        // of them fails here.
        EXPECT_EQ(get("/still-here").status, 200);
    }
}

TEST_F(HttpServerTest, AnswersExpectContinueBeforeTheBody) {
    Client c(port_);
    // The body is held back on purpose: a client using this header waits for the server's go-ahead
    // before it sends one.
    c.Send(
        "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
        "Connection: close\r\n\r\n");
    const std::string interim =
        c.ReadUntil([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    // An exact match, so nothing but the interim reply may have come while the body was still
    // missing.
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    const std::string raw = c.ReadToClose();
    // The interim reply is cut off first, leaving only the final one to be counted.
    const auto replies = parseReplies(raw.substr(interim.size()));
    ASSERT_EQ(replies.size(), 1u) << raw;
    EXPECT_EQ(echoField(replies[0].body, "body"), "hello");
}

TEST_F(HttpServerTest, OptionsAsteriskIsAnsweredByTheServer) {
    const auto replies =
        parseReplies(exchange("OPTIONS * HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    // The echo of testHandler is never empty, so a length of 0 shows that the request did not
    // reach it.
    EXPECT_EQ(replies[0].Header("content-length"), "0");
}

// One thread, kept busy while a request that waits for a script and five others arrive: it takes
// their events together, and on starting to wait it hands the five to another thread rather than
// keep them until the wait ends.
// A stop closes the connections waiting between requests at once, but those it had accepted
// whose request is still arriving (a client that has just connected, a head half sent) are
// answered, and closed after: a restart under a socket the service manager holds loses no
// client it had taken from the queue.
TEST_F(HttpServerTest, StopAnswersRequestsStillArrivingAndClosesIdleConnections) {
    const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    const auto replied = [](const std::string& got) { return !parseReplies(got).empty(); };
    Client idle(port_);
    idle.Send(request);
    // After its reply this connection is between requests, the state in which a stop may close it
    // at once.
    ASSERT_TRUE(replied(idle.ReadUntil(replied, 5s)));
    Client fresh(port_);
    Client half(port_);
    half.Send("GET / HTTP/1.1\r\nHost: t\r\n");
    // Waits until the server has accepted all three. Without this the stop could begin before it
    // knew of the last two clients, which would then have no claim to an answer.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return server_->Connections().open == 3; }, 5s));

    bool clean = false;
    // Shutdown waits for the two unfinished requests, and these can finish only when this thread
    // sends the rest. It therefore has to run on another thread.
    std::thread stopping([&] { clean = server_->Shutdown(10s); });
    // The idle connection must end before the others have sent anything more, which shows that its
    // closing does not wait for them.
    idle.ReadToClose(5s);
    EXPECT_TRUE(idle.closed());
    fresh.Send(request);
    half.Send("\r\n");
    for (Client* c : {&fresh, &half}) {
        const auto replies = parseReplies(c->ReadToClose(5s));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, 200);
        // The requests did not ask for a close; the server adds it because it is stopping.
        EXPECT_EQ(replies[0].Header("connection"), "close");
        EXPECT_TRUE(c->closed());
    }
    stopping.join();
    // Read only after the join, so the write by the stopping thread is complete.
    EXPECT_TRUE(clean);
}

TEST(HttpServerThreads, ConnectionsTakenWithAWaitingRequestAreServedWhileItWaits) {
    // Process-wide, as a connection's thread may outlive the test.
    static std::mutex mutex;
    static std::condition_variable changed;
    // These flags are guarded by the mutex and set the order: busy says that the first handler
    // holds the only thread, sent that the other requests are out, and released that the waiting
    // handler may finish.
    static bool busy = false;
    static bool sent = false;
    static bool released = false;
    platform::ServerOptions options;
    // With a single thread, the requests can be served during the wait only if another thread
    // takes them over.
    options.http_threads = 1;
    platform::HttpServer server(
        [](ResponseWriter& w, Request& r) {
            const std::string action(r.msg["X-Action"]);
            std::unique_lock lock(mutex);
            if (action == "busy") {
                // Holds the thread without telling the pool, until the others have arrived.
                busy = true;
                changed.notify_all();
                // Waiting on the condition gives up the mutex, so the test can set the flag. The
                // ten seconds keep a failed test from hanging.
                changed.wait_for(lock, 10s, [] { return sent; });
            } else if (action == "wait") {
                // Tells the pool that this thread is about to wait, so that the work it has taken
                // can go elsewhere. Without it the five plain requests would stay behind this
                // handler until it was released.
                const platform::BlockingScope waiting;
                changed.wait_for(lock, 10s, [] { return released; });
            }
            w.Write(action.empty() ? "plain" : action);
        },
        options);
    const unsigned short port = server.Listen("127.0.0.1:0");
    std::thread serving([&] { server.Serve(); });
    const auto release = [] {
        {
            const std::lock_guard lock(mutex);
            // Sets both flags, so that it frees either handler whatever point the test has
            // reached.
            sent = released = true;
        }
        changed.notify_all();
    };
    // However the test ends, the waiting handler is let go and the server stops.
    const std::unique_ptr<void, std::function<void(void*)>> stop(&server, [&](void*) {
        // Handlers are freed first, then Close ends Serve, and then the thread can be joined. A
        // deleter does this so that it also happens when an ASSERT returns early, where a joinable
        // thread would end the process.
        release();
        server.Close();
        serving.join();
    });
    const auto request = [](const std::string& action) {
        return "GET / HTTP/1.1\r\nHost: t\r\nX-Action: " + action + "\r\n\r\n";
    };
    const auto replied = [](const std::string& got) { return !parseReplies(got).empty(); };

    Client holder(port);
    holder.Send(request("busy"));
    {
        std::unique_lock lock(mutex);
        // The remaining requests may be sent only once the thread is held. Otherwise it could take
        // them one at a time, and the case under test would not arise.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [] { return busy; }));
    }
    Client waiter(port);
    waiter.Send(request("wait"));
    std::vector<std::unique_ptr<Client>> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(std::make_unique<Client>(port));
        others.back()->Send(request("plain"));
    }
    {
        const std::lock_guard lock(mutex);
        sent = true;
    }
    changed.notify_all();
    EXPECT_TRUE(replied(holder.ReadUntil(replied, 5s)));
    for (auto& c : others) {
        // These replies have to arrive while released is still false, that is, while the waiting
        // handler has not returned.
        const auto replies = parseReplies(c->ReadUntil(replied, 5s));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, "plain");
    }
    release();
    EXPECT_TRUE(replied(waiter.ReadUntil(replied, 5s)));
}

// Asked to (as a debug build is), the server tells of a handler that held its thread outside a
// blocking scope for long, by its method and route; the same work on a route declared as waiting
// is not told.
TEST(HttpServerThreads, TellsOfAHandlerHoldingItsThreadOutsideABlockingScope) {
    // Process-wide, as a connection's thread may outlive the test.
    static std::mutex mutex;
    static std::string told;
    {
        const std::lock_guard lock(mutex);
        // The string outlives a run of the test, so text from an earlier run in the same process
        // is dropped first.
        told.clear();
    }
    platform::ServerOptions options;
    options.error_log = [](std::string_view text) {
        const std::lock_guard lock(mutex);
        told += text;
    };
    // The handler sleeps for 300 ms, three times this threshold, so a report does not hang on
    // exact timing.
    options.held_report_after = 100ms;
    // Static for the same reason as the string above: a connection's thread may still use the
    // routes after the test has returned. It also lets the server's handler go without a capture.
    static const platform::ServeMux mux = [] {
        const auto slow = [](ResponseWriter& w, Request&) {
            // Work, not a wait for an event: far past what the check lets pass.
            std::this_thread::sleep_for(300ms);
            w.Write("done");
        };
        platform::ServeMux m;
        // The same function is registered twice. Only the declaration that this route may wait
        // differs, so a difference in what is reported can come from nothing else.
        m.Handle("/waits/", platform::MayWait(slow));
        m.Handle("/holds/", slow);
        return m;
    }();
    platform::HttpServer server([](ResponseWriter& w, Request& r) { mux.ServeHTTP(w, r); },
                                options);
    const unsigned short port = server.Listen("127.0.0.1:0");
    std::thread serving([&] { server.Serve(); });
    const std::unique_ptr<void, std::function<void(void*)>> stop(&server, [&](void*) {
        server.Close();
        serving.join();
    });
    const auto replied = [](const std::string& got) { return !parseReplies(got).empty(); };

    for (const char* target : {"/waits/a", "/holds/b"}) {
        Client c(port);
        c.Send("POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(replied(c.ReadUntil(replied, 10s))) << target;
    }
    // The log is written from the server's threads, so it is read under the lock. The pattern has
    // room for one line only, so a report about "/waits/a" would fail it, and it expects the route
    // "/holds/" where the client asked for "/holds/b".
    const std::lock_guard lock(mutex);
    // Told before the reply was sent.
    EXPECT_TRUE(std::regex_search(told, std::regex("^http: POST /holds/ held its thread [0-9]+ ms "
                                                   "outside a blocking scope\n$")))
        << told;
}

TEST(HttpServerListen, WildcardTakesBothFamiliesAndShowsEachPeerInItsOwnForm) {
    platform::HttpServer server(testHandler);
    // The IPv4 wildcard is expected to take IPv6 clients as well, which the second client tries.
    const unsigned short port = server.Listen("0.0.0.0:0");
    std::thread serving([&] { server.Serve(); });

    Client v4(port);
    ASSERT_TRUE(v4.connected());
    v4.Send("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    auto replies = parseReplies(v4.ReadToClose());
    ASSERT_EQ(replies.size(), 1u);
    // An IPv4 peer has to appear in plain dotted form, not as an IPv6 address with the IPv4 one
    // mapped into it.
    EXPECT_EQ(echoField(replies[0].body, "remote"), "127.0.0.1:" + std::to_string(v4.LocalPort()));

    Client v6(port, AF_INET6);
    // Some machines have no IPv6 loopback. Failing to connect is then no fault of the server, and
    // this half is left out.
    if (v6.connected()) {
        v6.Send("GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        replies = parseReplies(v6.ReadToClose());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(echoField(replies[0].body, "remote"), "[::1]:" + std::to_string(v6.LocalPort()));
    }

    server.Close();
    serving.join();
    // Skips only after the server is closed and its thread joined, because the macro returns from
    // the test.
    if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
}

TEST(HttpServerListen, FailureNamesTheAddressAndTheCause) {
    platform::HttpServer holder(testHandler);
    // This server keeps its port for the whole test, so the last row meets an address that is
    // really in use.
    const unsigned short taken = holder.Listen("127.0.0.1:0");
    const std::string in_use = "127.0.0.1:" + std::to_string(taken);

    struct Case {
        std::string address;
        std::string want;
    };
    // The message gives the address as the caller wrote it, then the cause. 70000 is above the
    // highest port, 65535, and the twenty nines do not fit 64 bits, yet both must give "invalid
    // port" and not wrap round to some usable number.
    const Case cases[] = {
        {"0.0.0.0:abc", "listen tcp 0.0.0.0:abc: address tcp/abc: unknown port"},
        {"0.0.0.0:70000", "listen tcp 0.0.0.0:70000: address 70000: invalid port"},
        {"0.0.0.0:99999999999999999999",
         "listen tcp 0.0.0.0:99999999999999999999: address "
         "99999999999999999999: invalid port"},
        {"0.0.0.0:-1", "listen tcp 0.0.0.0:-1: address -1: invalid port"},
        {"0.0.0.0", "listen tcp 0.0.0.0: address 0.0.0.0: missing port in address"},
        {"0.0.0.0:1:2", "listen tcp 0.0.0.0:1:2: address 0.0.0.0:1:2: too many colons in address"},
        {in_use, "listen tcp " + in_use + ": bind: address already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        platform::HttpServer server(testHandler);
        try {
            server.Listen(c.address);
            ADD_FAILURE() << "listened";
        } catch (const std::system_error& e) {
            // The whole text is compared, so nothing may be added to it, such as the system's own
            // description of the error code.
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
}

TEST(HttpServerListen, EmptyPortTakesAnyFreePort) {
    platform::HttpServer server(testHandler);
    // An empty port works like port 0, and Listen returns the number the kernel chose, which
    // cannot be 0. The server is destroyed here without Serve having run.
    EXPECT_NE(server.Listen("127.0.0.1:"), 0);
}

}  // namespace
