/*
 * Covers the life of the installer's two tokens, from random text through their files to the
 * checks made on requests. GenToken and GenReadonlyToken load a token from its file, or make one
 * and store it, and leave it in the globals Token and ReadonlyToken. CheckToken, TokenMatches and
 * RoleOfToken then compare against those globals. They are shared by the whole process, so tests
 * that depend on a value set or clear it themselves instead of relying on test order. File tests
 * use a fixture that points the paths at a temporary folder.
 */
#include "installer/token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "installer/state_files.hpp"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A temporary folder that the token and stage paths point into for one test.
class TokenFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/auth-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        // Paths are process-wide, so they must be set again for each test's folder before a token
        // is generated.
        installer::InitPaths(dir_.string());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST(RandomString, DrawsOnlyFromTheAlphabetAndReachesAllOfIt) {
    std::map<char, int> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string s = installer::RandomString(64);
        // ASSERT inside the loop stops at the first bad string, which avoids thousands of repeated
        // failures.
        ASSERT_EQ(s.size(), 64u);
        for (char c : s) {
            ASSERT_NE(installer::defaultLetters.find(c), std::string_view::npos) << c;
            ++seen[c];
        }
    }
    // 12,800 draws over 62 characters: each is expected about 206 times.
    EXPECT_EQ(seen.size(), installer::defaultLetters.size());
    // The standard deviation is about 14, so both bounds lie more than seven deviations from 206.
    // A fair generator practically never crosses them, while a strongly skewed one does.
    for (const auto& [c, n] : seen) {
        EXPECT_GT(n, 100) << c;
        EXPECT_LT(n, 330) << c;
    }
}

TEST(RandomString, UsesTheFirstAlphabetGivenWholeCharacters) {
    // The first alphabet has two characters in three bytes, as "ä" takes two in UTF-8. Picking
    // single bytes would tear it apart. The second alphabet must stay unused, so x, y and z may
    // not appear.
    const std::string s = installer::RandomString(50, {"äb", "xyz"});
    std::string rest = s;
    int count = 0;
    while (!rest.empty()) {
        // rfind with position 0 looks only at the start, so this asks whether rest begins with
        // "ä".
        if (rest.rfind("ä", 0) == 0) {
            rest.erase(0, 2);
        } else {
            // Half of an "ä", or a letter of the second alphabet, ends up here and stops the test.
            ASSERT_EQ(rest[0], 'b');
            rest.erase(0, 1);
        }
        ++count;
    }
    // Length is counted in characters: the string may take anywhere from 50 to 100 bytes.
    EXPECT_EQ(count, 50);
    EXPECT_EQ(installer::RandomString(0), "");
}

TEST_F(TokenFiles, FirstStartMakesAPrivateTokenFileAndTheSecondKeepsIt) {
    installer::GenToken();
    const std::string first = readFile(dir_ / "installer.token");
    // 64 token characters plus the final line feed.
    ASSERT_EQ(first.size(), 65u);
    EXPECT_EQ(first.back(), '\n');
    EXPECT_EQ(first.substr(0, 64), installer::Token);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "installer.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Emptied so that the value compared below can only have come from the file.
    installer::Token.clear();
    installer::GenToken();
    EXPECT_EQ(installer::Token, first.substr(0, 64));
    EXPECT_EQ(readFile(dir_ / "installer.token"), first);
}

TEST_F(TokenFiles, TokenFileContentRules) {
    struct Case {
        const char* name;
        std::string content;
        std::string token;  // empty: a new one is made
    };
    // Only line feeds are dropped, wherever they stand; what remains is the token, other white
    // space included. If nothing remains, a new token is made.
    const Case cases[] = {
        {"line feeds removed anywhere", "ab\ncd\n\n", "abcd"},
        {"carriage return kept", "secret\r\n", "secret\r"},
        {"other white space kept", " a b \n", " a b "},
        {"only line feeds makes a new token", "\n\n", ""},
        {"empty file makes a new token", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir_ / "installer.token", c.content);
        installer::GenToken();
        // A new token replaces the content and ends in a line feed; an accepted file is left byte
        // for byte as it was, even when its token differs from its text.
        if (c.token.empty()) {
            EXPECT_EQ(installer::Token.size(), 64u);
            EXPECT_EQ(readFile(dir_ / "installer.token"), installer::Token + "\n");
        } else {
            EXPECT_EQ(installer::Token, c.token);
            EXPECT_EQ(readFile(dir_ / "installer.token"), c.content);
        }
    }
}

TEST_F(TokenFiles, UnusableTokenFileFailsNamingThePathWithoutBlocking) {
    const fs::path token = dir_ / "installer.token";
    const std::function<void()> plants[] = {
        [&] { fs::create_directory(token); },
        // A FIFO would block a plain open or read for ever.
        [&] { ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0); },
    };
    for (const auto& plant : plants) {
        fs::remove_all(token);
        // A failed ASSERT inside a plant leaves only that lambda, not the test.
        plant();
        try {
            installer::GenToken();
            // ADD_FAILURE records the failure and lets the loop go on to the next kind of file,
            // where FAIL would end the test.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(token.string()), std::string::npos) << e.what();
        }
    }
}

TEST(CheckToken, RefusesEveryRequestWhileNoTokenIsLoaded) {
    installer::Token.clear();
    // Covers a request without a token and one with an empty token; the empty one would equal the
    // cleared global in a plain comparison.
    for (const platform::Values& values : {platform::Values{}, platform::Values{{"token", {""}}}}) {
        platform::ResponseWriter w;
        EXPECT_FALSE(installer::CheckToken(w, platform::Request{}, values));
        EXPECT_EQ(w.Status(), 403u);
    }
}

TEST(CheckToken, AcceptsOnlyTheExactToken) {
    installer::Token = "AbC123";
    struct Case {
        const char* name;
        platform::Values values;
        bool ok;
    };
    // Only the first value of "token" is looked at, so a right value in second place does not help
    // and a wrong one there does no harm.
    const Case cases[] = {
        {"exact", {{"token", {"AbC123"}}}, true},
        {"first value counts", {{"token", {"AbC123", "x"}}}, true},
        {"missing", {}, false},
        {"empty", {{"token", {""}}}, false},
        {"case differs", {{"token", {"abc123"}}}, false},
        {"prefix", {{"token", {"AbC12"}}}, false},
        {"longer", {{"token", {"AbC1234"}}}, false},
        {"only a later value matches", {{"token", {"x", "AbC123"}}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ResponseWriter w;
        EXPECT_EQ(installer::CheckToken(w, platform::Request{}, c.values), c.ok);
        if (c.ok) {
            // On success nothing has been sent, so the caller can still write its own status and
            // headers.
            EXPECT_FALSE(w.HeaderWritten());
        } else {
            EXPECT_EQ(w.Status(), 403u);
            EXPECT_EQ(w.Body(),
                      "{\"code\":999999,\"message\":[\"Token verification failed, you can obtain "
                      "it through the file installer.token in the same directory as the "
                      "installation manager\"]}\n");
        }
    }
}

// The read-only token is made beside the operator's, private, kept across starts, and never the
// operator's: a file that holds that one stops the start instead of opening everything to it.
TEST_F(TokenFiles, ReadOnlyTokenIsPrivateKeptAndNeverTheOperators) {
    // The operator's token must be loaded first, because the read-only one is checked against it.
    installer::GenToken();
    installer::GenReadonlyToken();
    const fs::path path = dir_ / "installer.readonly.token";
    const std::string first = readFile(path);
    ASSERT_EQ(first.size(), 65u);
    EXPECT_EQ(first.substr(0, 64), installer::ReadonlyToken);
    EXPECT_NE(installer::ReadonlyToken, installer::Token);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    installer::ReadonlyToken.clear();
    installer::GenReadonlyToken();
    EXPECT_EQ(installer::ReadonlyToken, first.substr(0, 64));

    // Puts the operator's token into the read-only file, as a mistaken copy would.
    writeFile(path, installer::Token + "\n");
    installer::ReadonlyToken.clear();
    try {
        installer::GenReadonlyToken();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    // The refused value must not stay loaded, or it would open the read-only role to the
    // operator's token.
    EXPECT_EQ(installer::ReadonlyToken, "");
}

TEST(TokenRole, EachTokenHasItsRoleAndNothingElseHasOne) {
    // The two differ in length and content, so a match with one cannot pass for the other.
    installer::Token = "Operator1";
    installer::ReadonlyToken = "Reader22";
    using installer::TokenRole;
    struct Case {
        const char* token;
        TokenRole role;
    };
    const Case cases[] = {
        {"Operator1", TokenRole::kOperator},
        {"Reader22", TokenRole::kReadOnly},
        {"", TokenRole::kNone},
        {"Operator", TokenRole::kNone},
        {"operator1", TokenRole::kNone},
        {"Reader222", TokenRole::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(installer::RoleOfToken(c.token), c.role);
    }
    // The read-only token is never the operator's, wherever the operator's is asked for.
    EXPECT_FALSE(installer::TokenMatches("Reader22"));
    // Nothing loaded: nothing matches, not even an empty token.
    installer::ReadonlyToken.clear();
    // Token is still "Operator1" here and only the read-only one is empty, so this tests the empty
    // read-only token on its own; the next step clears both.
    EXPECT_EQ(installer::RoleOfToken(""), TokenRole::kNone);
    installer::Token.clear();
    EXPECT_EQ(installer::RoleOfToken(""), TokenRole::kNone);
}

}  // namespace
