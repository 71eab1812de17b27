/*
 * Fetches files of the front end from a running daemon and checks bodies, headers, redirects, byte
 * ranges, conditional requests and attempts to leave the served tree. Most requests go through
 * Server::Get, while the tests about split requests and path traversal send their own bytes,
 * because the exact form on the wire matters there. The range tests share a fixture that adds a
 * file whose digits equal their offsets. Expected bodies are written out in full, so a change in a
 * single byte of the reply shows up.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "platform/sys/fd.hpp"

namespace {

using e2e::HttpResponse;
using e2e::Server;

// The index page as the harness lays it out; each front end page address must return exactly this
// text.
constexpr const char* kIndex = "<html>index</html>\n";

// The boundary of a multipart/byteranges type: 60 lower-case hex digits, else empty.
std::string boundaryOf(const std::string& type) {
    const std::string prefix = "multipart/byteranges; boundary=";
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // without scanning the rest.
    if (type.rfind(prefix, 0) != 0) return {};
    const std::string b = type.substr(prefix.size());
    const bool hex = b.size() == 60 && b.find_first_not_of("0123456789abcdef") == std::string::npos;
    return hex ? b : std::string();
}

TEST(StaticFiles, FrontEndAddressesServeTheirFiles) {
    Server server;
    struct Case {
        const char* target;
        std::string body;
        std::string type_part;
    };
    // The page addresses share the index, and a query changes nothing. An empty type_part is found
    // in any string, so the type of /channel is left open.
    const Case cases[] = {
        {"/web/", kIndex, "text/html"},
        {"/web/init", kIndex, "text/html"},
        {"/web/setUrl", kIndex, "text/html"},
        {"/web/done", kIndex, "text/html"},
        {"/web/init?x=1", kIndex, "text/html"},
        {"/web/runs/0123456789abcdef", kIndex, "text/html"},
        {"/web/app.js", "console.log('app');\n", "javascript"},
        {"/web/assets/style.css", "body{}\n", "text/css"},
        {"/channel", "channel-data\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse res = server.Get(c.target);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.Header("content-length"), std::to_string(c.body.size()));
        EXPECT_NE(res.Header("content-type").find(c.type_part), std::string::npos)
            << res.Header("content-type");
        EXPECT_EQ(res.Header("accept-ranges"), "bytes");
        EXPECT_FALSE(res.Header("last-modified").empty());
    }
}

// A client that ends its side right behind its keep-alive request, as nc and many scripts do,
// is answered and then closed at once, wherever the request was cut: the end that arrives with
// the last bytes makes no readiness event of its own.
TEST(StaticFiles, RequestFollowedByTheClientsEndIsAnsweredAndClosed) {
    Server server;
    // HTTP/1.1 without a Connection header means keep-alive, so a close must come from the
    // client's end and not from a request to close.
    const std::string request = "GET /web/ HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<platform::UniqueFd> clients;
    // The request is 31 bytes long, so there are 31 clients. At the last cut the rest is empty and
    // its send returns 0, which covers the request that arrives in one piece.
    for (std::size_t cut = 1; cut <= request.size(); ++cut) {
        platform::UniqueFd fd(server.Connect());
        ASSERT_TRUE(fd);
        const std::string first = request.substr(0, cut);
        const std::string rest = request.substr(cut);
        ASSERT_EQ(::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(first.size()));
        ASSERT_EQ(::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(rest.size()));
        ::shutdown(fd.get(), SHUT_WR);
        // Only the sending half is shut, so the reply can still be read. The descriptor moves into
        // the list to keep the connection open until its turn below.
        clients.push_back(std::move(fd));
    }
    // One deadline is shared by all clients, so a server that let each of them idle before closing
    // would run out of time.
    const auto deadline = std::chrono::steady_clock::now() + e2e::Scaled(std::chrono::seconds(5));
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("cut after " + std::to_string(i + 1));
        const e2e::Received got = e2e::ReceiveUntilEnd(clients[i].get(), deadline);
        const HttpResponse reply = e2e::ParseResponse(got.bytes);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kIndex);
        // A correct reply is not enough; the server must also have closed its side before the
        // deadline.
        EXPECT_TRUE(got.ended);
    }
}

TEST(StaticFiles, RedirectsAreRelativeToTheRequestPath) {
    Server server;
    struct Case {
        const char* target;
        const char* location;
    };
    // A relative target resolves against the request path: "./" from /web/index.html gives /web/,
    // and "../app.js" from /web/app.js/ gives /web/app.js. The query must be carried over.
    const Case cases[] = {
        {"/web/index.html", "./"},     {"/web/index.html?a=b", "./?a=b"},
        {"/web/assets", "assets/"},    {"/web/assets?x=1", "assets/?x=1"},
        {"/web/app.js/", "../app.js"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpResponse res = server.Get(c.target);
        EXPECT_EQ(res.status, 301);
        EXPECT_EQ(res.Header("location"), c.location);
    }
}

TEST(StaticFiles, MissingFileAndDirectoryListing) {
    Server server;
    // Under runs/ only a run id is a page; anything else is a file there as before.
    for (const char* target : {"/web/runs/app.js", "/web/runs/0123456789ABCDEF", "/web/runs/12"}) {
        // A lower-case id of sixteen hex digits gets the index page in the test above; capitals, a
        // short id or a file name must not.
        EXPECT_EQ(server.Get(target).status, 404) << target;
    }
    const HttpResponse missing = server.Get("/web/nothing.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.Header("x-content-type-options"), "nosniff");

    const HttpResponse listing = server.Get("/web/assets/");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.Header("content-type"), "text/html; charset=utf-8");
    // The body is compared whole, so the folder may hold no file besides style.css.
    EXPECT_EQ(listing.body, "<pre>\n<a href=\"style.css\">style.css</a>\n</pre>\n");
}

// The framework makes a new fixture for each test, so each one has its own server and folder and
// may add files freely.
class StaticRanges : public ::testing::Test {
  protected:
    void SetUp() override {
        // In "0123456789" each character is its own offset, so a wrong range can be read straight
        // from the body. The server is already running when the file is written.
        e2e::WriteFile(server_.dir() / "dist" / "web" / "digits.txt", "0123456789");
    }
    Server server_;
};

TEST_F(StaticRanges, PartsOfAFile) {
    struct Case {
        const char* range;
        int status;
        std::string body;
        std::string content_range;
    };
    // The file has 10 bytes, so "-3" starts at 10 - 3 = 7. Two full ranges add up to 20 bytes,
    // more than the file, and the whole file comes back with 200. A start of 10 is past the last
    // offset 9 and the reply names the size; "5-2" is malformed and the reply names none.
    const Case cases[] = {
        {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=0-9,0-9", 200, "0123456789", ""},
        {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=5-2", 416, "invalid range\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const HttpResponse res = server_.Get("/web/digits.txt", {std::string("Range: ") + c.range});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.Header("content-range"), c.content_range);
        EXPECT_EQ(res.Header("content-length"), std::to_string(c.body.size()));
    }
}

TEST_F(StaticRanges, SeveralRangesComeAsMultipart) {
    // The two ranges ask for 4 of the 10 bytes, less than the file, so they are served as parts.
    const HttpResponse res = server_.Get("/web/digits.txt", {"Range: bytes=0-1,5-6"});
    ASSERT_EQ(res.status, 206);
    const std::string type = res.Header("content-type");
    const std::string b = boundaryOf(type);
    ASSERT_FALSE(b.empty()) << type;
    const std::string part_type = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    // Each part after the first begins with a line break before its boundary, and the last
    // boundary ends in two more dashes.
    EXPECT_EQ(res.body, "--" + b + "\r\nContent-Range: bytes 0-1/10" + part_type + "01\r\n--" + b +
                            "\r\nContent-Range: bytes 5-6/10" + part_type + "56\r\n--" + b +
                            "--\r\n");
    EXPECT_EQ(res.Header("content-length"), std::to_string(res.body.size()));
}

TEST_F(StaticRanges, LargeFileArrivesWholeAndInParts) {
    std::string big(3 << 20, '\0');
    // 7 and 26 have no common factor, so the text runs through all 26 letters (a, h, o, v, c and
    // so on) before it repeats. A piece that is shifted or out of order shows unless it is off by
    // a multiple of 26.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
    e2e::WriteFile(server_.dir() / "dist" / "web" / "big.bin", big);

    const HttpResponse whole = server_.Get("/web/big.bin");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.Header("content-length"), std::to_string(big.size()));
    // Compared with == so that a failure prints the size and not megabytes of text.
    EXPECT_TRUE(whole.body == big) << "whole body differs; size " << whole.body.size();

    // Both ends are included, so this is 2999999 - 1000000 + 1 = 2000000 bytes.
    const HttpResponse part = server_.Get("/web/big.bin", {"Range: bytes=1000000-2999999"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.Header("content-range"), "bytes 1000000-2999999/" + std::to_string(big.size()));
    EXPECT_TRUE(part.body == big.substr(1000000, 2000000)) << "part differs";

    // The first range is 1500000 bytes and the second runs to the end, 3145728 - 2000000 = 1145728
    // bytes. Together they stay below the file's size, so the reply is multipart.
    const HttpResponse parts = server_.Get("/web/big.bin", {"Range: bytes=10-1500009,2000000-"});
    EXPECT_EQ(parts.status, 206);
    const std::string b = boundaryOf(parts.Header("content-type"));
    const std::string size = std::to_string(big.size());
    const std::string part_type = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
    const std::string want = "--" + b + "\r\nContent-Range: bytes 10-1500009/" + size + part_type +
                             big.substr(10, 1500000) + "\r\n--" + b +
                             "\r\nContent-Range: bytes 2000000-" + std::to_string(big.size() - 1) +
                             "/" + size + part_type + big.substr(2000000) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(parts.Header("content-length"), std::to_string(want.size()));
    EXPECT_TRUE(parts.body == want) << "multipart body differs; size " << parts.body.size();
}

TEST_F(StaticRanges, ConditionalRequestsAndHead) {
    const HttpResponse first = server_.Get("/web/digits.txt");
    const std::string last_modified = first.Header("last-modified");
    ASSERT_FALSE(last_modified.empty());
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    EXPECT_EQ(last_modified.size(), 29u) << last_modified;
    // Three letters of the weekday come first, then the comma and the space.
    EXPECT_EQ(last_modified.substr(3, 2), ", ") << last_modified;
    EXPECT_TRUE(last_modified.ends_with(" GMT")) << last_modified;

    // The date is sent back exactly as received, so the file counts as unchanged.
    const HttpResponse cached =
        server_.Get("/web/digits.txt", {"If-Modified-Since: " + last_modified});
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");
    EXPECT_EQ(cached.Header("content-length"), "");

    // The file was written moments ago, long after this date, so the condition fails.
    const HttpResponse stale =
        server_.Get("/web/digits.txt", {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"});
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(stale.body, "");

    // The star matches any existing file, which for a GET means not modified.
    const HttpResponse none_match = server_.Get("/web/digits.txt", {"If-None-Match: *"});
    EXPECT_EQ(none_match.status, 304);

    // The date still matches, so the range is honoured; otherwise the whole file would come with
    // 200.
    const HttpResponse if_range =
        server_.Get("/web/digits.txt", {"Range: bytes=0-0", "If-Range: " + last_modified});
    EXPECT_EQ(if_range.status, 206);
    EXPECT_EQ(if_range.body, "0");

    const HttpResponse head = server_.Request("HEAD", "/web/digits.txt");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), "10");
    // The reply must end right after the blank line that closes the headers, although the length
    // of 10 is announced.
    EXPECT_EQ(head.raw.size(), head.raw.find("\r\n\r\n") + 4) << "HEAD reply carries a body";
}

// Raw bytes, so that no client library resolves the dots or the escapes first.
TEST(StaticFiles, TraversalNeverReachesFilesBesideTheTree) {
    Server server;
    const auto& dir = server.dir();
    // Both marker texts start with E2E-SECRET, so one search below finds either file.
    e2e::WriteFile(dir / "secret.txt", "E2E-SECRET-BESIDE");
    e2e::WriteFile(dir / "dist" / "secret.txt", "E2E-SECRET-DIST");
    const std::string token = e2e::ReadFile(dir / "installer.token");
    // An empty token would be found in every reply and fail each case for the wrong reason.
    ASSERT_FALSE(token.empty());

    // The forms cover plain dots, escaped dots and slashes in both cases, double escapes,
    // backslashes, escaped zero bytes, absolute paths and a full URL as the target.
    const std::vector<std::string> targets = {
        "/web/../secret.txt",
        "/web/../../secret.txt",
        "/web/%2e%2e/secret.txt",
        "/web/%2E%2E/%2E%2E/secret.txt",
        "/web/.%2e/secret.txt",
        "/web/%2e%2e%2fsecret.txt",
        "/web/..%2fsecret.txt",
        "/web/..%2f..%2fsecret.txt",
        "/web/..%2F..%2Finstaller.token",
        "/web/%2F..%2F..%2Finstaller.token",
        "/web/..%5c..%5csecret.txt",
        "/web/..\\..\\secret.txt",
        "/web/%252e%252e/secret.txt",
        "/web/%252e%252e%252fsecret.txt",
        "/web/%00/../../secret.txt",
        "/web/..%00/secret.txt",
        "/web/app.js%00",
        "/web/....//secret.txt",
        "/web/..;/secret.txt",
        "/web/./../installer.token",
        "/web//" + dir.string() + "/secret.txt",
        "/web/%2f" + dir.string() + "/installer.token",
        "/channel/../secret.txt",
        "/channel%2f..%2fsecret.txt",
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "//secret.txt",
        "/installer.token",
        "/secret.txt",
        "http://127.0.0.1/web/../secret.txt",
        "/web/assets/../../../secret.txt",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        const std::string raw = server.SendRaw("GET " + target +
                                               " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Connection: close\r\n\r\n");
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw.find("E2E-SECRET"), std::string::npos) << raw;
        EXPECT_EQ(raw.find(token), std::string::npos) << raw;
        // A redirect or an error is acceptable here; success is not, even with harmless contents.
        EXPECT_NE(e2e::ParseResponse(raw).status, 200) << raw;
    }
}

}  // namespace
