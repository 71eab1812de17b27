/*
 * Checks how the installer token and the install stage are kept on disk, how random strings are
 * drawn, and how a request's token is compared. The file tests share a fixture that points the
 * process-wide paths at a fresh temporary folder, then plant a file, call GenToken or InitStage,
 * and look at both the result and what is left on disk. The loaded token is a global too, so tests
 * that depend on its value clear or set it first. The request tests set that global directly and
 * need no folder.
 */
#include "common/auth.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

#include "common/endpoints.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, just like an empty one, so a test that
// must tell the two apart also checks that the file exists.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& content) {
    // The stream is a temporary, closed at the end of the statement, so the content is in the file
    // before the next call reads it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A temporary folder that the token and stage paths point into for one test.
class AuthFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/auth-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        common::InitPaths(dir_.string());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST(RandomString, DrawsOnlyFromTheAlphabetAndReachesAllOfIt) {
    std::map<char, int> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string s = common::RandomString(64);
        ASSERT_EQ(s.size(), 64u);
        for (char c : s) {
            ASSERT_NE(common::defaultLetters.find(c), std::string_view::npos) << c;
            ++seen[c];
        }
    }
    // 12,800 draws over 62 characters: each is expected about 206 times.
    EXPECT_EQ(seen.size(), common::defaultLetters.size());
    // The spread for one character is about 14 around 206, so both bounds lie more than seven
    // deviations away: an even draw practically never fails here, while a clearly skewed one does.
    for (const auto& [c, n] : seen) {
        EXPECT_GT(n, 100) << c;
        EXPECT_LT(n, 330) << c;
    }
}

TEST(RandomString, UsesTheFirstAlphabetGivenWholeCharacters) {
    const std::string s = common::RandomString(50, {"äb", "xyz"});
    std::string rest = s;
    int count = 0;
    // Counts characters, not bytes: "ä" takes two bytes in UTF-8 and "b" one, so 50 characters may
    // be 50 to 100 bytes long. Half of an "ä", or a letter of the second alphabet, fails the check
    // for 'b'.
    while (!rest.empty()) {
        if (rest.rfind("ä", 0) == 0) {
            rest.erase(0, 2);
        } else {
            ASSERT_EQ(rest[0], 'b');
            rest.erase(0, 1);
        }
        ++count;
    }
    EXPECT_EQ(count, 50);
    EXPECT_EQ(common::RandomString(0), "");
}

TEST_F(AuthFiles, FirstStartMakesAPrivateTokenFileAndTheSecondKeepsIt) {
    common::GenToken();
    const std::string first = readFile(dir_ / "installer.token");
    ASSERT_EQ(first.size(), 65u);
    EXPECT_EQ(first.back(), '\n');
    EXPECT_EQ(first.substr(0, 64), common::Token);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "installer.token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // With the global emptied, the second call can get the same token only from the file, as a new
    // process would.
    common::Token.clear();
    common::GenToken();
    EXPECT_EQ(common::Token, first.substr(0, 64));
    EXPECT_EQ(readFile(dir_ / "installer.token"), first);
}

TEST_F(AuthFiles, TokenFileContentRules) {
    struct Case {
        const char* name;
        std::string content;
        std::string token;  // empty: a new one is made
    };
    const Case cases[] = {
        {"line feeds removed anywhere", "ab\ncd\n\n", "abcd"},
        {"carriage return kept", "secret\r\n", "secret\r"},
        {"other white space kept", " a b \n", " a b "},
        {"only line feeds makes a new token", "\n\n", ""},
        {"empty file makes a new token", "", ""},
    };
    // Token still holds the previous case's value here. Comparing the file with Token plus a line
    // feed shows that a new token was also stored, not just made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir_ / "installer.token", c.content);
        common::GenToken();
        if (c.token.empty()) {
            EXPECT_EQ(common::Token.size(), 64u);
            EXPECT_EQ(readFile(dir_ / "installer.token"), common::Token + "\n");
        } else {
            EXPECT_EQ(common::Token, c.token);
            // A usable file is not rewritten in cleaned form: "ab\ncd\n\n" loads as "abcd" but
            // stays as it was on disk.
            EXPECT_EQ(readFile(dir_ / "installer.token"), c.content);
        }
    }
}

TEST_F(AuthFiles, UnusableTokenFileFailsNamingThePathWithoutBlocking) {
    const fs::path token = dir_ / "installer.token";
    // An ASSERT macro returns from the function it stands in, so in a plant it ends that lambda
    // alone, which must return void for it to compile.
    const std::function<void()> plants[] = {
        [&] { fs::create_directory(token); },
        // A FIFO would block a plain open or read for ever.
        [&] { ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0); },
    };
    for (const auto& plant : plants) {
        // Takes away the directory of the round before; mkfifo would fail on a name already in
        // use.
        fs::remove_all(token);
        plant();
        try {
            common::GenToken();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(token.string()), std::string::npos) << e.what();
        }
    }
}

TEST_F(AuthFiles, StageReadCreatesAnEmptyFileAndReadsAsNotInstalled) {
    EXPECT_EQ(common::InitStage(), "StageNoInit");
    EXPECT_TRUE(fs::exists(dir_ / "installer.stage"));
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "");
}

TEST_F(AuthFiles, StageSetWritesExactlyTheWordAndLeavesNoTemporaryFile) {
    EXPECT_EQ(common::InitStage(common::StageInstall), "StageInstall");
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageInstall");
    EXPECT_EQ(common::InitStage(), "StageInstall");
    EXPECT_EQ(common::InitStage(common::StageStart), "StageStart");
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageStart");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    // The stage file alone: GenToken is not called here, so there is no token file to count.
    EXPECT_EQ(entries, 1);
}

TEST_F(AuthFiles, StageSetKeepsTheModeOfAnExistingFile) {
    writeFile(dir_ / "installer.stage", "");
    // 0640 is neither the 0600 of a private file nor the usual 0644 of a new one, so a set that
    // puts a new file in place passes only by carrying the mode over.
    ASSERT_EQ(::chmod((dir_ / "installer.stage").c_str(), 0640), 0);
    common::InitStage(common::StageInstall);
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "installer.stage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AuthFiles, StageTextIsReadUnchanged) {
    writeFile(dir_ / "installer.stage", "StageStart\n");
    // Unlike the token, the stage keeps its line feed, so this text is not equal to the word
    // StageStart.
    EXPECT_EQ(common::InitStage(), "StageStart\n");
}

TEST_F(AuthFiles, UnusableStageFileThrowsForReadAndSet) {
    fs::create_directory(dir_ / "installer.stage");
    EXPECT_THROW(common::InitStage(), std::runtime_error);
    EXPECT_THROW(common::InitStage(common::StageInstall), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(dir_ / "installer.stage"));
}

TEST_F(AuthFiles, NonRegularStageFileFailsWithoutBlocking) {
    ASSERT_EQ(::mkfifo((dir_ / "installer.stage").c_str(), 0600), 0);
    EXPECT_THROW(common::InitStage(), std::runtime_error);
    EXPECT_THROW(common::InitStage(common::StageInstall), std::runtime_error);
    // A rename onto a FIFO would succeed and replace it, so the throw alone does not show that the
    // set left it in place.
    EXPECT_TRUE(fs::is_fifo(dir_ / "installer.stage"));
}

TEST_F(AuthFiles, StageNeverMovesBackFromStart) {
    EXPECT_EQ(common::InitStage(common::StageStart), "StageStart");
    // The set returns the stage in force, not the one asked for, and refuses the step back without
    // throwing.
    EXPECT_EQ(common::InitStage(common::StageInstall), "StageStart");
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageStart");
    EXPECT_EQ(common::InitStage(), "StageStart");
    // Only the exact final word is final: an edited file is still replaced.
    writeFile(dir_ / "installer.stage", "StageStart\n");
    EXPECT_EQ(common::InitStage(common::StageInstall), "StageInstall");
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageInstall");
}

TEST_F(AuthFiles, StageFileThatIsALinkIsWrittenThrough) {
    fs::create_directory(dir_ / "real");
    struct Case {
        const char* name;
        std::string link_text;  // as the operator wrote it
        fs::path target;
    };
    const Case cases[] = {
        {"relative link", "real/stage", dir_ / "real" / "stage"},
        {"absolute link", (dir_ / "real" / "abs").string(), dir_ / "real" / "abs"},
        {"link to a link", "hop", dir_ / "real" / "chained"},
    };
    // The third case goes through two links, installer.stage to hop to real/chained. Relative link
    // texts resolve from the folder that holds the link.
    fs::create_symlink("real/chained", dir_ / "hop");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself and not its target; in the first round there is nothing to
        // remove, which is no error. Each case has a target of its own, so each starts out
        // dangling.
        fs::remove(dir_ / "installer.stage");
        fs::create_symlink(c.link_text, dir_ / "installer.stage");
        // A dangling link gets its target made.
        EXPECT_EQ(common::InitStage(common::StageInstall), "StageInstall");
        EXPECT_EQ(common::InitStage(common::StageStart), "StageStart");
        EXPECT_TRUE(fs::is_symlink(dir_ / "installer.stage"));
        EXPECT_EQ(fs::read_symlink(dir_ / "installer.stage"), c.link_text);
        EXPECT_EQ(readFile(c.target), "StageStart");
        EXPECT_EQ(common::InitStage(), "StageStart");
    }
    // Searches below dir_ as well, since a temporary file could be left beside the link's target
    // in real.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
}

// The set fails part-way through its write, deterministically: the old stage must survive
// whole, as it would not if the file were truncated and written in place.
TEST_F(AuthFiles, FailedStageWriteLeavesTheOldStageWhole) {
    writeFile(dir_ / "installer.stage", "StageInstall");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {};
    // SIGXFSZ ends the process by default. Ignored, it lets a write past the limit fail with
    // EFBIG, which the code under test can report.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_xfsz {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_xfsz), 0);
    rlimit small = saved;
    // Only the soft limit is lowered; with the hard one untouched, an unprivileged process can
    // raise it again afterwards.
    small.rlim_cur = 4;  // "Stag" fits, "StageStart" does not
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is kept in a flag and checked once the limit is restored, because a failure
    // message written to a file would run into the same 4 bytes.
    bool threw = false;
    try {
        common::InitStage(common::StageStart);
    } catch (const std::runtime_error&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old_xfsz, nullptr);

    EXPECT_TRUE(threw);
    // Writing in place would have left "Stag" here.
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageInstall");
    EXPECT_FALSE(fs::exists(dir_ / "installer.stage.tmp"));
}

TEST(CheckToken, RefusesEveryRequestWhileNoTokenIsLoaded) {
    common::Token.clear();
    for (const platform::Values& values : {platform::Values{}, platform::Values{{"token", {""}}}}) {
        platform::ResponseWriter w;
        EXPECT_FALSE(common::CheckToken(w, values));
        EXPECT_EQ(w.Status(), 403u);
    }
}

TEST(CheckToken, AcceptsOnlyTheExactToken) {
    // Tokens are compared whole: "AbC12" and "AbC1234" agree with this one over the shorter length
    // and must still be refused.
    common::Token = "AbC123";
    struct Case {
        const char* name;
        platform::Values values;
        bool ok;
    };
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
        EXPECT_EQ(common::CheckToken(w, c.values), c.ok);
        if (c.ok) {
            // Acceptance leaves the writer untouched, so the caller can still choose its own
            // status and headers; a refusal has already written the whole reply.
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

}  // namespace
