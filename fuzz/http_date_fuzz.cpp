// HTTP dates, as the conditional headers of a request to the file server carry them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fixture_tree.hpp"
#include "fuzz_check.hpp"
#include "platform/http/file_server.hpp"

namespace http = platform::http;

namespace {

unsigned statusWith(http::field field, std::string_view date, bool with_range = false) {
    static const platform::Handler files = platform::FileServer(FixtureTree::Get().root);
    platform::Request r;
    r.msg.method(http::verb::get);
    r.path = "/a.txt";
    r.msg.target(r.path);
    r.msg.set(field, date);
    if (with_range) r.msg.set(http::field::range, "bytes=0-0");
    platform::ResponseWriter w;
    files(w, r);
    return w.Status();
}

}  // namespace

// The same date in each header must agree: a date the server can read is either at or after
// the file's time (not modified since, unmodified since) or before it (the reverse); one it
// cannot read is ignored by both.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view date(reinterpret_cast<const char*>(data), size);
    // The request parser hands over a field value without the spaces around it.
    while (!date.empty() && (date.front() == ' ' || date.front() == '\t')) date.remove_prefix(1);
    while (!date.empty() && (date.back() == ' ' || date.back() == '\t')) date.remove_suffix(1);
    // A field value holds no line break or NUL; Beast would not hand one over.
    // An empty value is no condition at all.
    if (date.empty()) return 0;
    if (date.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return 0;

    const unsigned since = statusWith(http::field::if_modified_since, date);
    const unsigned unmodified = statusWith(http::field::if_unmodified_since, date);
    FUZZ_CHECK(since == 200 || since == 304);
    FUZZ_CHECK(unmodified == 200 || unmodified == 412);
    FUZZ_CHECK(!(since == 304 && unmodified == 412));

    // If-Range holds only for exactly the file's time, which is not after it.
    const unsigned range = statusWith(http::field::if_range, date, true);
    FUZZ_CHECK(range == 200 || range == 206);
    if (range == 206) FUZZ_CHECK(since == 304 && unmodified == 200);
    return 0;
}
