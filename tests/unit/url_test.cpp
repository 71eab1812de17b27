/*
 * Pins the URL helpers that turn a request target into a usable path. ParseTarget splits the
 * target by method and form, PathUnescape and ForEachUnescaped decode percent escapes, and Clean
 * and CleanPath resolve dot segments; EscapePath goes the other way. SchemeLength and
 * ValidHostField judge single parts. Most tests are tables of input and expected result, where a
 * refusal shows as false or an empty optional and thus stays distinct from a valid empty result.
 */
#include "platform/http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// The file server's cleaner: no final slash, relative paths stay relative.
TEST(Clean, ResolvesSegmentsWithoutClimbingAboveTheRoot) {
    struct Case {
        std::string in, want;
    };
    // A leading ".." disappears in a rooted path but stays in a relative one. In "a/../.." the
    // first ".." cancels a and the second has nothing left to cancel, which gives "..". An empty
    // result is written as ".".
    const Case cases[] = {
        {"", "."},         {"/", "/"},       {"a/b/", "a/b"},   {"/a//b/./c/", "/a/b/c"},
        {"/../a", "/a"},   {"../a", "../a"}, {"a/../..", ".."}, {"dist/web//x", "dist/web/x"},
        {"/a/b/..", "/a"}, {"./", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::Clean(c.in), c.want);
    }
}

// The router's cleaner is the same one, rooted, with the final slash kept.
TEST(Clean, AgreesWithCleanPath) {
    for (const std::string p : {"a/b/", "/a/../b", "//x/./", "/..", "x"}) {
        SCOPED_TRACE(p);
        std::string want = platform::Clean("/" + p);
        // Clean drops the final slash, so it is put back: "a/b/" becomes "/a/b" and then "/a/b/".
        // The root already ends in one and must not become "//".
        if (p.back() == '/' && want != "/") want += '/';
        EXPECT_EQ(platform::CleanPath(p), want);
        EXPECT_TRUE(platform::IsCleanPath(platform::CleanPath(p)));
    }
}

// Form lookups compare a key while decoding it: the walk must stop at the first refused byte
// and still tell a malformed escape from a complete run.
TEST(ForEachUnescaped, StopsAtTheFirstRefusedByteOrBadEscape) {
    struct Case {
        std::string in;
        bool plus_is_space;
        std::size_t refuse_at;  // the count of bytes taken before take refuses
        bool want;
        std::string want_taken;
    };
    // A refusal and a bad escape both return false, and the bytes taken tell them apart. With
    // "a%41b%zz" and a limit of 2, the walk takes a and A, is refused at b and does not reach
    // "%zz"; with 99 it takes b too and then fails on the escape. Empty input is complete even
    // when the first byte would be refused.
    const Case cases[] = {
        {"a+b%41", true, 99, true, "a bA"}, {"a+b%41", false, 99, true, "a+bA"},
        {"a%41b%zz", true, 2, false, "aA"}, {"a%41b%zz", true, 99, false, "aAb"},
        {"ab%4", true, 99, false, "ab"},    {"", true, 0, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string taken;
        const bool got = platform::ForEachUnescaped(c.in, c.plus_is_space, [&](char ch) {
            // Counts bytes already taken, so a limit of 99 refuses nothing in these short inputs.
            if (taken.size() == c.refuse_at) return false;
            taken += ch;
            return true;
        });
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(taken, c.want_taken);
    }
}

TEST(SchemeLength, FindsTheSchemeBeforeTheFirstColon) {
    EXPECT_EQ(platform::SchemeLength("http://h/x"), 4u);
    EXPECT_EQ(platform::SchemeLength("a+b.c-d:x"), 7u);
    // Zero means that there is no scheme and the text may still be a path; an empty optional, as
    // for ":x", means that the text is malformed.
    EXPECT_EQ(platform::SchemeLength("/a:b"), 0u);
    EXPECT_EQ(platform::SchemeLength("1a:b"), 0u);
    EXPECT_EQ(platform::SchemeLength("a/b:c"), 0u);
    EXPECT_EQ(platform::SchemeLength(":x"), std::nullopt);
}

TEST(ParseTarget, SplitsEachFormAndRefusesTheRest) {
    struct Case {
        std::string method, target;
        bool ok;
        std::string path, raw_path, raw_query;
    };
    // raw_path is filled only when escaping the decoded path would not give the target back.
    // "/a%20b" decodes to "/a b" and escapes to the same text, so it stays empty; "/a%2Fb" decodes
    // to "/a/b", which would lose the escaped slash, so the original is kept. A bare "?" gives the
    // same empty query as none at all.
    const Case cases[] = {
        {"GET", "/a%20b?x=1", true, "/a b", "", "x=1"},
        {"GET", "/a%2Fb", true, "/a/b", "/a%2Fb", ""},
        {"GET", "/x?", true, "/x", "", ""},
        {"GET", "http://h:80/p?q", true, "/p", "", "q"},
        {"GET", "mailto:x", true, "", "", ""},
        {"CONNECT", "h:443", true, "", "", ""},
        {"OPTIONS", "*", true, "*", "", ""},
        {"GET", "", false, "", "", ""},
        {"GET", "x/y", false, "", "", ""},
        {"GET", ":x", false, "", "", ""},
        {"GET", "/%zz", false, "", "", ""},
        {"GET", "http://h:x/", false, "", "", ""},
        {"CONNECT", "h%41:1", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const auto got = platform::ParseTarget(c.method, c.target);
        ASSERT_EQ(got.has_value(), c.ok);
        // A refused target has no parts to compare, and reading them from an empty optional would
        // be undefined.
        if (!got) continue;
        EXPECT_EQ(got->path, c.path);
        EXPECT_EQ(got->raw_path, c.raw_path);
        EXPECT_EQ(got->raw_query, c.raw_query);
    }
}

TEST(ValidHostField, AcceptsNamesAddressesAndPortsAndNothingElse) {
    struct Case {
        std::string value;
        bool ok;
    };
    // The port may be empty but otherwise holds digits only. Brackets take IPv6 or a versioned
    // address, not IPv4 and not a zone, and a bare "::1" is refused since its colons would read as
    // a port separator. Bytes above ASCII must come percent-encoded.
    const Case cases[] = {
        {"", true},
        {"localhost", true},
        {"installer.example.org.", true},
        {"Under_score-and~tilde", true},
        {"h:38881", true},
        {"h:", true},
        {"127.0.0.1:8080", true},
        {"[::1]", true},
        {"[::1]:443", true},
        {"[2001:db8::ffff:192.0.2.1]", true},
        {"[v1.fe80::a+en1]", true},
        {"!$&'()*+,;=", true},
        {"caf%C3%A9.example", true},
        {"a/b", false},
        {"x y", false},
        {"x\ty", false},
        {"x\x01y", false},
        {"x\x7fy", false},
        {"caf\xc3\xa9.example", false},
        {"user@h", false},
        {"h:8a", false},
        {"h:80:81", false},
        {"h:-1", false},
        {"h?q", false},
        {"h#f", false},
        {"%zz", false},
        {"a%4", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:a", false},
        {"[fe80::1%25eth0]", false},
        {"[127.0.0.1]", false},
        {"[v1.]", false},
        {"::1", false},
        {"h\"", false},
        {"<h>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(platform::ValidHostField(c.value), c.ok);
    }
}

TEST(CleanPath, ResolvesDotSegmentsAndDoubledSlashesKeepingAFinalSlash) {
    struct Case {
        std::string in;
        std::string want;
    };
    // A final slash survives only if the input ends in one: "/a/." gives "/a" but "/a/./" gives
    // "/a/". In "/a/b/..//c/" the ".." removes b and the doubled slash shrinks to one, which
    // leaves "/a/c/".
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"abc", "/abc"},
        {"a/b/", "/a/b/"},
        {"/abc", "/abc"},
        {"/abc/", "/abc/"},
        {"//", "/"},
        {"///a///", "/a/"},
        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/./", "/"},
        {"/.", "/"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/a/../b", "/b"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/..", "/"},
        {"/../", "/"},
        {"/../a", "/a"},
        {"/a/b/c/../../..", "/"},
        {"/a/b/c/../../../..", "/"},
        {"/a/b/..//c/", "/a/c/"},
        {"/web/../installer", "/installer"},
        {"/web/./init/", "/web/init/"},
        // Only segments that are exactly "." or ".." are special.
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/", "/a/..b/"},
        {"/.a/b.", "/.a/b."},
        {"/a/b..", "/a/b.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.in + "\"");
        EXPECT_EQ(platform::CleanPath(c.in), c.want);
        // Cleaning a clean path must change nothing, or a redirect to the cleaned path could lead
        // to another redirect.
        EXPECT_EQ(platform::CleanPath(c.want), c.want);
    }
}

TEST(PathUnescape, DecodesEscapesButLeavesPlus) {
    struct Case {
        std::string in;
        std::optional<std::string> want;
    };
    // "%2e%2E/x" turns into "../x", so dot segments may appear only after decoding, and cleaning
    // has to come after it. One bad or cut escape refuses the whole input.
    const Case cases[] = {
        {"", ""},
        {"/web/app.js", "/web/app.js"},
        {"/a%20b+c", "/a b+c"},
        {"/a%2Fb", "/a/b"},
        {"%2e%2E/x", "../x"},
        {"%ab%CD", "\xab\xcd"},
        {"%00", "\0"s},
        {"%", std::nullopt},
        {"/x%4", std::nullopt},
        {"/x%g0", std::nullopt},
        {"/x%0g/y", std::nullopt},
    };
    for (const auto& c : cases) {
        // PrintToString makes NUL and other unprintable bytes readable in the trace.
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(platform::PathUnescape(c.in), c.want);
    }
}

TEST(EscapePath, EscapesAllButWhatAPathMayHoldAsItIs) {
    EXPECT_EQ(platform::EscapePath("/web/app.js"), "/web/app.js");
    EXPECT_EQ(platform::EscapePath("/-_.~$&+,/:;=@"), "/-_.~$&+,/:;=@");
    // Left bare, "?" would start a query, "#" a fragment and "%" an escape.
    EXPECT_EQ(platform::EscapePath("/a b?#%"), "/a%20b%3F%23%25");
    EXPECT_EQ(platform::EscapePath("/!*'()\"<>\\^`{|}[]"),
              "/%21%2A%27%28%29%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D");
    // Escaping works byte by byte, so the two UTF-8 bytes of one letter become two escapes.
    EXPECT_EQ(platform::EscapePath("/\xc3\xbc\x01\x7f"), "/%C3%BC%01%7F");
}

}  // namespace
