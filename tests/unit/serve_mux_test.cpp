/*
 * Checks request routing in memory, without a socket: requests are built by hand and passed to a
 * ServeMux or to a handler wrapped by StripPrefix, and the ResponseWriter is then inspected. The
 * handlers write a fixed name, so the reply body tells which pattern won. The routing tables go
 * row by row through expectRoute, which compares status, body and redirect target, and on demand
 * the route that ServeHTTP returns. The other tests look at the headers and bodies the router
 * writes itself, at the patterns it refuses, and at what an inner handler sees once a prefix is
 * cut off.
 */
#include "platform/http/serve_mux.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using platform::Request;
using platform::ResponseWriter;
using platform::ServeMux;
namespace http = platform::http;

// Each handler writes its own name, so a reply shows which one the router chose.
platform::Handler named(std::string name) {
    return [name](ResponseWriter& w, Request&) { w.Write(name); };
}

// Fills in what the router reads: the request line in msg and the split path and query beside it.
// The path is taken as already unescaped, and raw_path stays empty. The version is ten times the
// major number plus the minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
Request makeRequest(http::verb method, std::string path, std::string raw_query = {},
                    unsigned version = 11) {
    Request r;
    r.msg.method(method);
    r.msg.version(version);
    // Built before the moves below empty the two strings. A query of "x=1" on "/web" gives
    // "/web?x=1", while an empty one adds no question mark.
    r.msg.target(raw_query.empty() ? path : path + "?" + raw_query);
    r.path = std::move(path);
    r.raw_query = std::move(raw_query);
    return r;
}

// The route table of the daemon, with stand-ins for the handlers.
ServeMux daemonRoutes() {
    ServeMux mux;
    mux.Handle("/web/", named("web-files"));
    mux.Handle("/channel", named("channel"));
    mux.Handle("/", named("root"));
    mux.Handle("/installer", named("installer"));
    mux.Handle("/firstinstaller", named("firstinstaller"));
    // Three exact patterns share the name "entry", so a row wanting "entry" shows that an exact
    // pattern beat the "/web/" subtree, but not which of the three it was.
    mux.Handle("/web/setUrl", named("entry"));
    mux.Handle("/web/init", named("entry"));
    mux.Handle("/web/done", named("entry"));
    return mux;
}

// One request and the reply it must get. An empty want_handler leaves the body unchecked, while an
// empty want_location is a demand in itself: no redirect may have been set.
struct RouteCase {
    http::verb method;
    std::string path;
    std::string query;
    unsigned want_status;
    std::string want_handler;   // when the request reaches a handler
    std::string want_location;  // when it is redirected
};

// With handlers named after their patterns, the router must also tell which pattern answered,
// and nothing when it answered itself.
void expectRoute(const ServeMux& mux, const RouteCase& c, bool handlersNamedByPattern = false) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " \"" + c.path + "\" query \"" + c.query +
                 "\"");
    Request r = makeRequest(c.method, c.path, c.query);
    ResponseWriter w;
    const std::string_view route = mux.ServeHTTP(w, r);
    if (handlersNamedByPattern) {
        // The status decides here, not whether want_handler is empty, because a 404 row keeps the
        // router's own body text in want_handler and must still name no route.
        EXPECT_EQ(route, c.want_status == 200 ? c.want_handler : "");
    }
    EXPECT_EQ(w.Status(), c.want_status);
    if (!c.want_handler.empty()) {
        EXPECT_EQ(w.Body(), c.want_handler);
    }
    // An absent field reads as an empty string, so this line also catches a Location header on
    // replies that are not redirects.
    EXPECT_EQ(std::string(w.Header()[http::field::location]), c.want_location);
}

TEST(ServeMux, RoutesTheDaemonTable) {
    const ServeMux mux = daemonRoutes();
    using http::verb;
    // The paths are in unescaped form. In "/x/../a b?c" the question mark therefore belongs to the
    // path, and has to come back as %3F so that it does not start the query early; the real query
    // "q=1" follows after its own question mark.
    const RouteCase cases[] = {
        {verb::get, "/", "", 200, "root", ""},
        {verb::get, "/nothing", "", 200, "root", ""},
        {verb::get, "/web/", "", 200, "web-files", ""},
        {verb::get, "/web/app.js", "", 200, "web-files", ""},
        {verb::get, "/web/assets/style.css", "", 200, "web-files", ""},
        // Exact patterns below a subtree take their paths away from it, and only those.
        {verb::get, "/web/init", "", 200, "entry", ""},
        {verb::get, "/web/setUrl", "x=1", 200, "entry", ""},
        {verb::get, "/web/init/", "", 200, "web-files", ""},
        {verb::get, "/web/initx", "", 200, "web-files", ""},
        {verb::get, "/channel", "", 200, "channel", ""},
        {verb::get, "/channel/x", "", 200, "root", ""},
        {verb::get, "/installer", "", 200, "installer", ""},
        {verb::get, "/installer/", "", 200, "root", ""},
        {verb::get, "/firstinstaller", "a=b", 200, "firstinstaller", ""},
        // The method plays no part.
        {verb::post, "/installer", "", 200, "installer", ""},
        {verb::delete_, "/web/init", "", 200, "entry", ""},
        // A subtree named without its slash, and paths that are not clean, are redirected
        // with the query kept.
        {verb::get, "/web", "", 301, "", "/web/"},
        {verb::get, "/web", "a=1&b=%20", 301, "", "/web/?a=1&b=%20"},
        {verb::post, "/web", "", 301, "", "/web/"},
        {verb::get, "/web/../installer", "x=1", 301, "", "/installer?x=1"},
        {verb::get, "/web/../installer", "", 301, "", "/installer"},
        {verb::get, "//web/", "", 301, "", "/web/"},
        {verb::get, "/web//init", "", 301, "", "/web/init"},
        {verb::get, "/web/./app.js", "", 301, "", "/web/app.js"},
        {verb::get, "/../../etc/passwd", "", 301, "", "/etc/passwd"},
        // Cleaning comes first, then the subtree slash.
        {verb::get, "/x/../web", "q", 301, "", "/web/?q"},
        // The redirect target is the clean path escaped again.
        {verb::get, "/x/../a b?c", "q=1", 301, "", "/a%20b%3Fc?q=1"},
        {verb::get, "/x/../\xc3\xa9", "", 301, "", "/%C3%A9"},
    };
    for (const auto& c : cases) expectRoute(mux, c);
}

TEST(ServeMux, LongestSubtreeWinsWhateverTheOrderOfRegistrationAndIsNamed) {
    // The same four patterns from shortest to longest, the reverse, and mixed. "/a/b/x/y" matches
    // both "/a/" and "/a/b/": a router taking the first match would answer "/a/" in the first
    // order, and one taking the last match would do so in the second.
    const std::vector<std::vector<std::string>> orders = {
        {"/a/", "/a/b/", "/a/b/c", "/a/b/c/d/"},
        {"/a/b/c/d/", "/a/b/c", "/a/b/", "/a/"},
        {"/a/b/", "/a/b/c/d/", "/a/", "/a/b/c"},
    };
    using http::verb;
    const RouteCase cases[] = {
        {verb::get, "/a/", "", 200, "/a/", ""},
        {verb::get, "/a/x", "", 200, "/a/", ""},
        {verb::get, "/a/bx", "", 200, "/a/", ""},
        {verb::get, "/a/b/", "", 200, "/a/b/", ""},
        {verb::get, "/a/b/x/y", "", 200, "/a/b/", ""},
        {verb::get, "/a/b/c", "", 200, "/a/b/c", ""},
        {verb::get, "/a/b/c/", "", 200, "/a/b/", ""},
        {verb::get, "/a/b/c/d/e", "", 200, "/a/b/c/d/", ""},
        {verb::get, "/a", "", 301, "", "/a/"},
        {verb::get, "/a/b", "", 301, "", "/a/b/"},
        {verb::get, "/a/b/c/d", "", 301, "", "/a/b/c/d/"},
        // No "/" pattern: what matches nothing is the router's own 404.
        {verb::get, "/z", "", 404, "404 page not found\n", ""},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE("registered " + order[0] + " first");
        ServeMux mux;
        // Naming the handler after its pattern lets expectRoute compare the body and the returned
        // route with the same string.
        for (const auto& p : order) mux.Handle(p, named(p));
        for (const auto& c : cases) expectRoute(mux, c, true);
    }
}

TEST(ServeMux, ExactPatternBesideItsSubtreeIsNotRedirected) {
    ServeMux mux;
    mux.Handle("/tree/", named("subtree"));
    // Without this pattern "/tree" would be redirected to "/tree/", as "/web" is in the daemon's
    // table. An exact match has to be found before the missing slash is considered.
    mux.Handle("/tree", named("exact"));
    using http::verb;
    expectRoute(mux, {verb::get, "/tree", "", 200, "exact", ""});
    expectRoute(mux, {verb::get, "/tree/", "", 200, "subtree", ""});
    expectRoute(mux, {verb::get, "/tree/leaf", "", 200, "subtree", ""});
}

TEST(ServeMux, NotFoundRepliesPlainTextThatMustNotBeSniffed) {
    ServeMux mux;
    mux.Handle("/only", named("only"));
    Request r = makeRequest(http::verb::get, "/other");
    ResponseWriter w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 404u);
    EXPECT_EQ(w.Body(), "404 page not found\n");
    EXPECT_EQ(std::string(w.Header()[http::field::content_type]), "text/plain; charset=utf-8");
    // Tells browsers to keep to the declared text type instead of guessing one from the body.
    EXPECT_EQ(std::string(w.Header()["X-Content-Type-Options"]), "nosniff");
}

TEST(ServeMux, RedirectBodyIsALinkForGetOnly) {
    const ServeMux mux = daemonRoutes();
    struct Case {
        http::verb method;
        // Whether the reply has a Content-Type. HEAD gets the header that GET would get but no
        // body, and POST gets neither.
        bool want_type;
        std::string want_body;
    };
    const Case cases[] = {
        {http::verb::get, true, "<a href=\"/web/\">Moved Permanently</a>.\n\n"},
        {http::verb::head, true, ""},
        {http::verb::post, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)));
        Request r = makeRequest(c.method, "/web");
        ResponseWriter w;
        mux.ServeHTTP(w, r);
        EXPECT_EQ(w.Status(), 301u);
        EXPECT_EQ(w.Body(), c.want_body);
        EXPECT_EQ(w.Header().count(http::field::content_type) > 0, c.want_type);
    }
}

TEST(ServeMux, ConnectIsNotCleaned) {
    const ServeMux mux = daemonRoutes();
    using http::verb;
    // An authority-form target has no path; "/" is no prefix of it.
    expectRoute(mux, {verb::connect, "", "", 404, "404 page not found\n", ""});
    // A path is matched as it was sent.
    expectRoute(mux, {verb::connect, "/web/../installer", "", 200, "web-files", ""});
    // Left uncleaned, "//installer" is not equal to "/installer", so the "/" subtree takes it.
    // With another method it would be redirected, as "//web/" is in the daemon table test.
    expectRoute(mux, {verb::connect, "//installer", "", 200, "root", ""});
    // The subtree slash still applies.
    expectRoute(mux, {verb::connect, "/web", "", 301, "", "/web/"});
}

TEST(ServeMux, AsteriskTargetIsABadRequestThatClosesTheConnection) {
    const ServeMux mux = daemonRoutes();
    for (const unsigned version : {10u, 11u}) {
        SCOPED_TRACE("HTTP version " + std::to_string(version));
        Request r = makeRequest(http::verb::get, "*", "", version);
        ResponseWriter w;
        mux.ServeHTTP(w, r);
        EXPECT_EQ(w.Status(), 400u);
        // An HTTP/1.1 connection persists unless a side says otherwise, so the reply has to say
        // "close". HTTP/1.0 ends the connection by default, and the header is left out there.
        EXPECT_EQ(std::string(w.Header()[http::field::connection]), version >= 11 ? "close" : "");
    }
}

TEST(ServeMux, RejectsPatternsItCouldNeverServe) {
    ServeMux mux;
    mux.Handle("/a", named("a"));
    // The four refusals are a pattern registered twice, an empty pattern, a handler with no
    // function in it, and a pattern that does not start with a slash.
    EXPECT_THROW(mux.Handle("/a", named("again")), std::invalid_argument);
    EXPECT_THROW(mux.Handle("", named("empty")), std::invalid_argument);
    EXPECT_THROW(mux.Handle("/b", platform::Handler()), std::invalid_argument);
    EXPECT_THROW(mux.Handle("example.com/", named("host")), std::invalid_argument);
    // The first registration still stands.
    expectRoute(mux, {http::verb::get, "/a", "", 200, "a", ""});
}

TEST(StripPrefix, HandsOnTheRestOrAnswers404) {
    struct Case {
        const char* name;
        std::string prefix;
        std::string path;
        std::string raw_path;
        bool called;
        std::string inner_path;
        std::string inner_raw_path;
    };
    // The prefix has to match the escaped path too when there is one. "/w%65b/x" decodes to
    // "/web/x", but its escaped form does not begin with "/web/", so the inner handler is not
    // called. An empty raw_path is not held against the request.
    const Case cases[] = {
        {"plain path", "/web/", "/web/app.js", "", true, "app.js", ""},
        {"prefix alone", "/web/", "/web/", "", true, "", ""},
        {"escaped form stripped too", "/web/", "/web/a/b", "/web/a%2Fb", true, "a/b", "a%2Fb"},
        {"other path", "/web/", "/webx/app.js", "", false, "", ""},
        {"shorter than the prefix", "/web/", "/web", "", false, "", ""},
        {"escaped form without the prefix", "/web/", "/web/x", "/w%65b/x", false, "", ""},
        {"empty prefix", "", "/web/x", "/web/%78", true, "/web/x", "/web/%78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool called = false;
        std::string seen_path, seen_raw;
        // Records what it was given, since the request the caller holds must look untouched
        // afterwards and cannot show what was handed on.
        const platform::Handler inner = [&](ResponseWriter& w, Request& r) {
            called = true;
            seen_path = r.path;
            seen_raw = r.raw_path;
            w.Write("inner");
        };
        // Built here instead of by makeRequest because the rows also need raw_path. The target
        // stays "/" throughout, so the outcome can come only from path and raw_path.
        Request r;
        r.msg.method(http::verb::get);
        r.msg.target("/");
        r.path = c.path;
        r.raw_path = c.raw_path;
        ResponseWriter w;
        platform::StripPrefix(c.prefix, inner)(w, r);
        EXPECT_EQ(called, c.called);
        EXPECT_EQ(r.path, c.path) << "the caller's request is left as it was";
        EXPECT_EQ(r.raw_path, c.raw_path);
        if (c.called) {
            EXPECT_EQ(seen_path, c.inner_path);
            EXPECT_EQ(seen_raw, c.inner_raw_path);
        } else {
            EXPECT_EQ(w.Status(), 404);
            EXPECT_EQ(w.Body(), "404 page not found\n");
        }
    }
}

}  // namespace
