#include "platform/http/listen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JoinHostPort, BracketsIPv6AddressesOnly) {
    struct Case {
        std::string host, port, want;
    };
    const Case cases[] = {
        {"0.0.0.0", "38881", "0.0.0.0:38881"},
        {"127.0.0.1", "80", "127.0.0.1:80"},
        {"localhost", "80", "localhost:80"},
        {"::1", "80", "[::1]:80"},
        {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
        {"[::1]", "80", "[::1]:80"},
        {"", "80", ":80"},
        // The port text is passed on unchecked, as the listen address always had it.
        {"::", "x:y", "[::]:x:y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::JoinHostPort(c.host, c.port), c.want) << c.host;
    }
}

TEST(JoinHostPort, MakesAddressesThatListenTcpTakes) {
    for (const char* host : {"127.0.0.1", "localhost", "0.0.0.0", ""}) {
        SCOPED_TRACE(host);
        const platform::Listener l = platform::ListenTcp(platform::JoinHostPort(host, "0"));
        EXPECT_TRUE(l.fd);
        EXPECT_NE(l.port, 0);
    }
}

}  // namespace
