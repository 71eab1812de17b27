// Form and query texts, and path escapes, as a client sends them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/http/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const platform::Values query = platform::ParseQuery(text);
    for (const auto& [name, values] : query.Decode()) {
        FUZZ_CHECK(!values.empty());
        FUZZ_CHECK(query.All(name) == values);
        FUZZ_CHECK(query.First(name) == values.front());
    }

    // A form body before the query: the body's values of a name come first.
    const std::size_t split = text.find('\n');
    platform::Request r;
    r.msg.method(platform::http::verb::post);
    r.msg.set(platform::http::field::content_type, "application/x-www-form-urlencoded");
    r.msg.body() = std::string(text.substr(0, split));
    if (split != std::string_view::npos) r.raw_query = std::string(text.substr(split + 1));
    const platform::Values form = platform::ParseForm(r);
    const platform::Values body = platform::ParseQuery(std::string_view(r.msg.body()));
    for (const auto& [name, values] : body.Decode()) {
        const auto all = form.All(name);
        FUZZ_CHECK(all.size() >= values.size());
        FUZZ_CHECK(std::equal(values.begin(), values.end(), all.begin()));
    }

    // What a path unescapes to escapes back to a text that unescapes to the same.
    if (const auto path = platform::PathUnescape(text)) {
        FUZZ_CHECK(platform::PathUnescape(platform::EscapePath(*path)) == *path);
    }
    return 0;
}
