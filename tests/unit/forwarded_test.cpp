/*
 * Checks how a client address is taken from X-Forwarded-For, which entries a proxy list accepts,
 * and which addresses count as loopback. The first test covers the whole path: a row's fields go
 * into a header container, its trusted list becomes a ProxySet, and ForwardedClient judges both
 * against the peer, giving an empty string when it accepts no address. The other tests take the
 * proxy list and the loopback check on their own.
 */
#include "platform/http/forwarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace http = platform::http;

TEST(ForwardedClient, TheHeaderCountsOnlyFromATrustedPeerAndOnlyAsAnAddress) {
    struct Case {
        const char* name;
        std::string trusted;
        // Carries a port, and brackets around IPv6, unlike the trusted list and the header, where
        // such forms are not addresses.
        std::string peer;
        std::vector<std::string> header;  // one X-Forwarded-For field each
        std::string want;
    };
    const Case cases[] = {
        {"no trusted proxy", "", "127.0.0.1:4000", {"203.0.113.9"}, ""},
        {"peer not trusted", "192.0.2.1", "127.0.0.1:4000", {"203.0.113.9"}, ""},
        {"trusted peer", "127.0.0.1", "127.0.0.1:4000", {"203.0.113.9"}, "203.0.113.9"},
        {"the right-most address counts",
         "127.0.0.1",
         "127.0.0.1:4000",
         {"198.51.100.1, 203.0.113.9"},
         "203.0.113.9"},
        {"trusted proxies on the right are passed over",
         "127.0.0.1, 10.0.0.2",
         "127.0.0.1:4000",
         {"198.51.100.1,203.0.113.9 ,10.0.0.2"},
         "203.0.113.9"},
        {"fields make one list, the last field last",
         "127.0.0.1",
         "127.0.0.1:4000",
         {"198.51.100.1", "203.0.113.9"},
         "203.0.113.9"},
        {"empty elements do not count",
         "127.0.0.1",
         "127.0.0.1:4000",
         {"203.0.113.9, ,", ""},
         "203.0.113.9"},
        {"every address a trusted proxy",
         "127.0.0.1,10.0.0.2",
         "127.0.0.1:4000",
         {"10.0.0.2, 127.0.0.1"},
         ""},
        {"no header", "127.0.0.1", "127.0.0.1:4000", {}, ""},
        {"garbage that counts is ignored, not passed over",
         "127.0.0.1",
         "127.0.0.1:4000",
         {"198.51.100.1, 203.0.113.9 (for 10.0.0.1) /installer action=stop"},
         ""},
        {"an address with a port is not one",
         "127.0.0.1",
         "127.0.0.1:4000",
         {"203.0.113.9:5555"},
         ""},
        {"a name is not one", "127.0.0.1", "127.0.0.1:4000", {"client.example.org"}, ""},
        {"IPv6 peer and client, written in its short form",
         "::1",
         "[::1]:4000",
         {"2001:DB8:0:0::7"},
         "2001:db8::7"},
        {"bracketed IPv6 is not one", "::1", "[::1]:4000", {"[2001:db8::7]"}, ""},
        {"IPv4 peer trusted in its mapped form",
         "::ffff:127.0.0.1",
         "127.0.0.1:4000",
         {"203.0.113.9"},
         "203.0.113.9"},
        {"mapped client written as IPv4",
         "127.0.0.1",
         "127.0.0.1:4000",
         {"::ffff:203.0.113.9"},
         "203.0.113.9"},
        {"another loopback address is not trusted",
         "127.0.0.1",
         "127.0.0.2:4000",
         {"203.0.113.9"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::fields fields;
        // insert keeps earlier fields of the same name, where set would replace them: the row
        // whose last field is empty would then lose 203.0.113.9.
        for (const auto& value : c.header) fields.insert("X-Forwarded-For", value);
        EXPECT_EQ(platform::ForwardedClient(c.peer, fields, platform::ProxySet(c.trusted)), c.want);
    }
}

TEST(ProxySet, RefusesAnEntryThatIsNotAnIpAddress) {
    for (const char* list : {"localhost", "127.0.0.1,x", "127.0.0.1:80", "10.0.0.0/8", "[::1]"}) {
        SCOPED_TRACE(list);
        EXPECT_THROW(platform::ProxySet{list}, std::invalid_argument);
    }
}

}  // namespace

namespace {

// The setup code spares loopback clients: a neighbour of 127/8 or ::1 must not pass for one.
TEST(IsLoopback, TakesAll127And1InEitherFormAndNothingNextToThem) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.255.255.254", true},  {"::ffff:127.0.0.1", true},
        {"::1", true},       {"126.255.255.255", false}, {"128.0.0.1", false},
        {"10.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::", false},
        {"::2", false},      {"::127.0.0.1", false},     {"0.0.0.0", false},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const auto address = platform::ParseIp(text);
        // Must be an ASSERT, because the result is dereferenced next.
        ASSERT_TRUE(address);
        EXPECT_EQ(platform::IsLoopback(*address), want);
    }
}

}  // namespace
