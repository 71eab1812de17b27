/*
 * Times path cleaning alone and then the whole routing of a request through a mux that holds a
 * fixed set of routes. The handlers are empty, so the routing figures contain no endpoint work.
 * Each captured case feeds one path, and for routing a query, to a shared benchmark function.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/http/serve_mux.hpp"
#include "platform/http/url.hpp"

namespace {

using platform::Request;
using platform::ResponseWriter;
namespace http = platform::http;

void BM_CleanPath(benchmark::State& state, const char* path) {
    const std::string in = path;
    for (auto _ : state) {
        std::string out = platform::CleanPath(in);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK_CAPTURE(BM_CleanPath, clean_short, "/installer");
BENCHMARK_CAPTURE(BM_CleanPath, clean_long, "/web/assets/js/chunk-vendors.3f2a9c1b.js");
BENCHMARK_CAPTURE(BM_CleanPath, dot_dot, "/web/../installer");
BENCHMARK_CAPTURE(BM_CleanPath, messy, "//web/./assets//js/../css/./app.css/");

// The daemon's route table with handlers that do nothing, so that only routing is measured.
platform::ServeMux daemonRoutes() {
    platform::ServeMux mux;
    const platform::Handler nothing = [](ResponseWriter&, Request&) {};
    // "/web/init" is registered beside the subtree "/web/", so a path can match an exact route and
    // a subtree at once.
    for (const char* p : {"/web/", "/channel", "/", "/installer", "/firstinstaller", "/web/setUrl",
                          "/web/init", "/web/done"}) {
        mux.Handle(p, nothing);
    }
    return mux;
}

void BM_ServeMuxRoute(benchmark::State& state, const char* path, const char* query) {
    const platform::ServeMux mux = daemonRoutes();
    // The request is built by hand once and reused by all passes, while the response writer is new
    // in each and its construction is timed.
    Request r;
    r.msg.method(http::verb::get);
    // The question mark is added only for a non-empty query: "/installer" stays as it is, while
    // "x=1" gives "/web/../installer?x=1".
    r.msg.target(std::string(path) + (*query ? "?" : "") + query);
    r.path = path;
    r.raw_query = query;
    for (auto _ : state) {
        ResponseWriter w;
        mux.ServeHTTP(w, r);
        benchmark::DoNotOptimize(w);
    }
}
BENCHMARK_CAPTURE(BM_ServeMuxRoute, static_file, "/web/assets/js/app.3f2a9c1b.js", "");
BENCHMARK_CAPTURE(BM_ServeMuxRoute, exact_endpoint, "/installer", "token=abc&action=status");
BENCHMARK_CAPTURE(BM_ServeMuxRoute, exact_below_subtree, "/web/init", "");
BENCHMARK_CAPTURE(BM_ServeMuxRoute, catch_all, "/favicon.ico", "");
// "/web" itself is not registered, only "/web/" with the slash.
BENCHMARK_CAPTURE(BM_ServeMuxRoute, redirect_to_subtree, "/web", "");
BENCHMARK_CAPTURE(BM_ServeMuxRoute, redirect_to_clean, "/web/../installer", "x=1");

}  // namespace
