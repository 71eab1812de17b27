/*
 * Checks the two helpers that fill in a whole response: Redirect, with its Location, content type
 * and link body, and Error, with its plain text. Each case hands a fresh ResponseWriter to the
 * helper and then reads status, headers and body back from it, so no server or socket takes part.
 * The Redirect tests split the work: one covers how the URL is resolved, one how the body is
 * escaped, and one when a body is written at all.
 */
#include "platform/http/handler.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Request;
using platform::ResponseWriter;
namespace http = platform::http;

// Sets the target and the path separately, as nothing here parses one into the other. The path is
// moved from last, because the target has to be filled from it first.
Request requestFor(http::verb method, std::string path) {
    Request r;
    r.msg.method(method);
    r.msg.target(path);
    r.path = std::move(path);
    return r;
}

// A relative URL replaces what follows the last slash of the request path, and the result is then
// cleaned: "/web/x" with "../y" becomes "/web/../y" and so "/y". A trailing slash survives the
// cleaning, as in "/a/c/".
TEST(Redirect, ResolvesALocalUrlAgainstTheRequestPathAndCleansIt) {
    struct Case {
        std::string request_path;
        std::string url;
        std::string want_location;
    };
    const Case cases[] = {
        {"/web/", "/web/index.html", "/web/index.html"},
        {"/web/x", "../y", "/y"},
        {"/a/b", "c/", "/a/c/"},
        {"/a/b/", "./", "/a/b/"},
        {"/a/index.html", "./", "/a/"},
        {"/a/b", "", "/a/"},
        {"/a/b", "?x=1", "/a/?x=1"},
        {"", "x", "/x"},
        {"/", "/x//y/./z/..", "/x/y"},
        // The query is kept as it is, dot segments and all.
        {"/", "/x/../y?q=1/../2", "/y?q=1/../2"},
        // Bytes beyond ASCII leave escaped.
        {"/", "/caf\xc3\xa9", "/caf%c3%a9"},
        // Not a path on this server, or not a URL at all: left as given.
        {"/a/b", "http://example.com/a/../b", "http://example.com/a/../b"},
        {"/a/b", "//example.com/x/../y", "//example.com/x/../y"},
        {"/a/b", "mailto:someone", "mailto:someone"},
        {"/a/b", "/a%zz/../b", "/a%zz/../b"},
        {"/a/b", "1a:b/../c", "1a:b/../c"},
        {"/a/b", ":x", ":x"},
    };
    for (const auto& c : cases) {
        // Names both inputs, because many rows share the same request path.
        SCOPED_TRACE("path \"" + c.request_path + "\" url \"" + c.url + "\"");
        Request r = requestFor(http::verb::get, c.request_path);
        ResponseWriter w;
        platform::Redirect(w, r, c.url, 302);
        EXPECT_EQ(w.Status(), 302u);
        EXPECT_EQ(std::string(w.Header()[http::field::location]), c.want_location);
    }
}

// Escaping for HTML touches the body alone: Location keeps the raw characters, while the href
// carries & as &amp; and the quotes as numeric entities. The link text comes from the status, here
// 307.
TEST(Redirect, BodyLinksTheTargetHtmlEscapedWithTheStatusText) {
    Request r = requestFor(http::verb::get, "/");
    ResponseWriter w;
    platform::Redirect(w, r, "/a?<b>&\"'", 307);
    EXPECT_EQ(std::string(w.Header()[http::field::location]), "/a?<b>&\"'");
    EXPECT_EQ(std::string(w.Header()[http::field::content_type]), "text/html; charset=utf-8");
    EXPECT_EQ(w.Body(), "<a href=\"/a?&lt;b&gt;&amp;&#34;&#39;\">Temporary Redirect</a>.\n\n");
}

// HEAD gets the content type a GET would get but no body, and POST gets neither. A content type
// set beforehand is kept and suppresses the link, since the body would not match it. Location is
// set in all four cases.
TEST(Redirect, WritesTheLinkOnlyForGetAndOnlyWithoutAContentType) {
    struct Case {
        http::verb method;
        std::string preset_type;
        std::string want_type;
        std::string want_body;
    };
    const Case cases[] = {
        {http::verb::get, "", "text/html; charset=utf-8", "<a href=\"/x\">Found</a>.\n\n"},
        {http::verb::head, "", "text/html; charset=utf-8", ""},
        {http::verb::post, "", "", ""},
        {http::verb::get, "application/json", "application/json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " preset \"" + c.preset_type + "\"");
        Request r = requestFor(c.method, "/");
        ResponseWriter w;
        // An empty preset leaves the field out altogether instead of adding it with an empty
        // value.
        if (!c.preset_type.empty()) w.Header().set(http::field::content_type, c.preset_type);
        platform::Redirect(w, r, "/x", 302);
        // A missing field reads as an empty string, which is how the POST row expects no content
        // type.
        EXPECT_EQ(std::string(w.Header()[http::field::content_type]), c.want_type);
        EXPECT_EQ(w.Body(), c.want_body);
        EXPECT_EQ(std::string(w.Header()[http::field::location]), "/x");
    }
}

// The caller passes the text without a line feed; Error adds it.
TEST(Error, WritesTheTextAndALineFeedAsPlainText) {
    ResponseWriter w;
    platform::Error(w, "403 Forbidden", 403);
    EXPECT_EQ(w.Status(), 403u);
    EXPECT_EQ(w.Body(), "403 Forbidden\n");
    EXPECT_EQ(std::string(w.Header()[http::field::content_type]), "text/plain; charset=utf-8");
    EXPECT_EQ(std::string(w.Header()["X-Content-Type-Options"]), "nosniff");
}

}  // namespace
