/*
 * End-to-end checks of how the daemon answers plain HTTP: redirects, unknown paths, malformed
 * input and several requests on one connection. Each test starts its own Server, so no state
 * passes between tests. Well-formed requests go through Request or Get, while SendRaw carries
 * bytes that are malformed, cut short or joined together. The two table-driven tests reuse one
 * server for all their cases, so a later case also shows that the earlier ones left it serving.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace {

using e2e::HttpResponse;
using e2e::Server;

constexpr const char* kNotFound = "404 page not found\n";

TEST(Routes, RouterDecisionsThroughTheDaemon) {
    Server server;
    struct Case {
        std::string method;
        std::string target;
        int want_status;
        std::string want_location;  // "" when none is expected
    };
    // Only the root redirect is a 302 and drops the query; the others are 301 and keep it. Dot
    // segments are resolved first, so /web/../installer?x=1 becomes /installer?x=1. A trailing
    // slash is not stripped: /installer/ is a 404.
    const Case cases[] = {
        {"GET", "/", 302, "/web/"},
        {"GET", "/?x=1", 302, "/web/"},
        {"HEAD", "/", 302, "/web/"},
        {"GET", "/web", 301, "/web/"},
        {"GET", "/web?x=1", 301, "/web/?x=1"},
        {"POST", "/web", 301, "/web/"},
        {"GET", "//web/", 301, "/web/"},
        {"GET", "/web/../installer?x=1", 301, "/installer?x=1"},
        {"GET", "/web/./init", 301, "/web/init"},
        {"GET", "/nothing", 404, ""},
        {"GET", "/channel/x", 404, ""},
        {"GET", "/installer/", 404, ""},
        {"GET", "/firstinstaller/", 404, ""},
        {"DELETE", "/nothing", 404, ""},
        {"GET", "/web/", 200, ""},
        {"GET", "/web/init", 200, ""},
        {"GET", "/channel", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const HttpResponse r = server.Request(c.method, c.target);
        EXPECT_EQ(r.status, c.want_status);
        // Compared for every case, so a 200 or 404 that carries a Location value fails too.
        EXPECT_EQ(r.Header("location"), c.want_location);
        if (c.want_status == 404) {
            EXPECT_EQ(r.body, kNotFound);
            EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
        }
    }
}

TEST(Routes, RedirectOfRootCarriesALinkForBrowsers) {
    Server server;
    const HttpResponse r = server.Get("/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, "<a href=\"/web/\">Found</a>.\n\n");
}

TEST(Routes, RefusedRequestsGetGeneralWordsAndTheServerGoesOn) {
    Server server;
    struct Case {
        std::string name;
        std::string bytes;
        int want_status;
        std::string want_body;
    };
    // The oversized header has a 1100-byte name and a 1048576-byte value. In the framing case the
    // two lengths disagree: the chunked body takes 5 bytes, Content-Length says 4, which would
    // leave one byte to be read as the next request.
    const Case cases[] = {
        {"oversized header",
         "GET / HTTP/1.1\r\nHost: t\r\n" + std::string(1100, 'x') + ": " +
             std::string(1 << 20, 'a') + "\r\n\r\n",
         431, "431 Request Header Fields Too Large"},
        {"garbage", "\x16\x03\x01 hello there\r\n\r\n", 400, "400 Bad Request"},
        {"bad escape", "GET /web/%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request"},
        {"smuggling framing",
         "POST /installer HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"
         "0\r\n\r\n",
         400, "400 Bad Request"},
        {"unknown coding", "POST /installer HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
         501, "501 Not Implemented"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r =
            e2e::ParseResponse(server.SendRaw(c.bytes, std::chrono::seconds(10)));
        EXPECT_EQ(r.status, c.want_status);
        EXPECT_EQ(r.body, c.want_body);
        EXPECT_EQ(r.Header("connection"), "close");
        // Never a system error text or a path in what the client sees.
        EXPECT_EQ(r.raw.find(server.dir().string()), std::string::npos);
        // Asked after each refusal, so a failure is traced to the case that caused it.
        EXPECT_EQ(server.Get("/nothing").status, 404);
    }
    // A client that sends half a request and leaves costs nothing either.
    server.SendRaw("GET /web/ HTTP/1.1\r\nHo", std::chrono::milliseconds(50));
    EXPECT_EQ(server.Get("/web").status, 301);
}

TEST(Routes, PipelinedRequestsAreAnsweredInOrder) {
    Server server;
    // HTTP/1.1 connections persist by default, so only the last request asks to close; an earlier
    // close would end the exchange before the rest were answered.
    const std::string raw = server.SendRaw(
        "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /web HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    const auto first = raw.find("HTTP/1.1 404 Not Found\r\n");
    const auto second = raw.find("HTTP/1.1 301 Moved Permanently\r\n");
    const auto third = raw.find("HTTP/1.1 302 Found\r\n");
    // npos is the largest size_t, so without these checks a missing third answer would still pass
    // the order comparison.
    ASSERT_NE(first, std::string::npos) << raw;
    ASSERT_NE(second, std::string::npos) << raw;
    ASSERT_NE(third, std::string::npos) << raw;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

}  // namespace
