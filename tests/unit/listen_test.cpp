#include "platform/http/listen.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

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

// The port's text: a sign and leading zeros are read as they always were, and a number past
// 65535 is refused however long, never wrapped into range.
TEST(ListenTcp, ReadsThePortText) {
    struct Case {
        std::string port;
        bool ok;  // when true, it reads as 0, any free port
    };
    const Case cases[] = {
        {"", true},
        {"0", true},
        {"+0", true},
        {"-0", true},
        {"+", true},
        {"-", true},
        {"00000000000000000000000", true},
        {"65536", false},
        {"-1", false},
        {"18446744073709551616", false},
        {"99999999999999999999999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const std::string address = "127.0.0.1:" + c.port;
        if (c.ok) {
            const platform::Listener l = platform::ListenTcp(address);
            EXPECT_TRUE(l.fd);
            EXPECT_NE(l.port, 0);
        } else {
            try {
                platform::ListenTcp(address);
                ADD_FAILURE() << "listened";
            } catch (const std::system_error& e) {
                EXPECT_NE(std::string(e.what()).find("invalid port"), std::string::npos)
                    << e.what();
            }
        }
    }
}

}  // namespace
