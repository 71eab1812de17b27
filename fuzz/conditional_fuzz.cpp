// Conditional request headers and Range together, through the file server on a fixture tree.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fixture_tree.hpp"
#include "fuzz_check.hpp"
#include "platform/http/file_server.hpp"

namespace http = platform::http;

namespace {

constexpr std::array kFields = {http::field::if_match,          http::field::if_none_match,
                                http::field::if_modified_since, http::field::if_unmodified_since,
                                http::field::if_range,          http::field::range};
constexpr std::array kPaths = {"/a.txt", "/big.bin", "/sub/", "/list/", "/index.html", "/none"};

}  // namespace

// Input: a first byte choosing the method and path, then one line per header of kFields (an
// empty line leaves that header out).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const platform::Handler files = platform::FileServer(FixtureTree::Get().root);
    const unsigned choice = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    platform::Request r;
    r.msg.method(choice & 0x80 ? http::verb::head : http::verb::get);
    r.path = kPaths[(choice & 0x7F) % kPaths.size()];
    r.msg.target(r.path);
    std::array<bool, kFields.size()> has{};
    for (std::size_t i = 0; i < kFields.size() && !text.empty(); ++i) {
        const std::size_t eol = text.find('\n');
        const std::string_view value = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (value.empty()) continue;
        r.msg.set(kFields[i], value);
        has[i] = true;
    }

    platform::ResponseWriter w;
    files(w, r);
    switch (w.Status()) {
        case 200:
        case 404:
        case 301:
            break;
        case 304:
            FUZZ_CHECK(has[1] || has[2]);
            FUZZ_CHECK(w.Body().empty() && !w.File() && !w.Stream());
            break;
        case 412:
            FUZZ_CHECK(has[0] || has[3]);
            break;
        case 206:
            FUZZ_CHECK(has[5]);
            FUZZ_CHECK(w.Header().count(http::field::content_range) == 1 ||
                       w.Header()[http::field::content_type].starts_with("multipart/byteranges"));
            break;
        case 416:
            FUZZ_CHECK(has[5]);
            // Only a range past the end names the size; a malformed one is just refused.
            if (w.Header().count(http::field::content_range) != 0) {
                FUZZ_CHECK(w.Header()[http::field::content_range].starts_with("bytes */"));
            }
            break;
        default:
            FUZZ_CHECK(!"unexpected status");
    }
    return 0;
}
