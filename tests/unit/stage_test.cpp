/*
 * Exercises the installer's stage file on a real file system. InitStage without an argument reads
 * the stage and with one sets it, returning the stage then in force or an error. The fixture
 * points the installer's paths at a fresh folder before each test, so a stage written by one test
 * cannot reach the next. The tests cover plain reads and writes, file mode, links, files of the
 * wrong kind, the rule that the final stage stays, and a write that fails half-way.
 */
#include "installer/stage.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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
    // The unnamed stream is destroyed at the end of the statement, so the content is flushed and
    // the file closed before the caller goes on.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A temporary folder that the token and stage paths point into for one test.
class StageFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/auth-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        installer::InitPaths(dir_.string());
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(StageFiles, StageReadCreatesAnEmptyFileAndReadsAsNotInstalled) {
    EXPECT_EQ(*installer::InitStage(), "StageNoInit");
    // Checked before the content, because readFile also returns an empty string for a file it
    // cannot open.
    EXPECT_TRUE(fs::exists(dir_ / "installer.stage"));
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "");
}

TEST_F(StageFiles, StageSetWritesExactlyTheWordAndLeavesNoTemporaryFile) {
    EXPECT_EQ(*installer::InitStage(installer::StageInstall), "StageInstall");
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageInstall");
    EXPECT_EQ(*installer::InitStage(), "StageInstall");
    EXPECT_EQ(*installer::InitStage(installer::StageStart), "StageStart");
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageStart");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    // The stage file must be the sole entry; a leftover temporary file would make this 2.
    EXPECT_EQ(entries, 1);
}

TEST_F(StageFiles, StageSetKeepsTheModeOfAnExistingFile) {
    writeFile(dir_ / "installer.stage", "");
    // chmod sets the exact bits, where a mode given at creation would be cut by the umask.
    ASSERT_EQ(::chmod((dir_ / "installer.stage").c_str(), 0640), 0);
    ASSERT_TRUE(installer::InitStage(installer::StageInstall).ok());
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "installer.stage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(StageFiles, StageTextIsReadUnchanged) {
    writeFile(dir_ / "installer.stage", "StageStart\n");
    EXPECT_EQ(*installer::InitStage(), "StageStart\n");
}

TEST_F(StageFiles, UnusableStageFileFailsReadAndSet) {
    fs::create_directory(dir_ / "installer.stage");
    EXPECT_FALSE(installer::InitStage().ok());
    EXPECT_FALSE(installer::InitStage(installer::StageInstall).ok());
    EXPECT_TRUE(fs::is_directory(dir_ / "installer.stage"));
}

TEST_F(StageFiles, NonRegularStageFileFailsWithoutBlocking) {
    // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain
    // open would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "installer.stage").c_str(), 0600), 0);
    EXPECT_FALSE(installer::InitStage().ok());
    EXPECT_FALSE(installer::InitStage(installer::StageInstall).ok());
    EXPECT_TRUE(fs::is_fifo(dir_ / "installer.stage"));
}

TEST_F(StageFiles, StageNeverMovesBackFromStart) {
    EXPECT_EQ(*installer::InitStage(installer::StageStart), "StageStart");
    // Going back is not an error: the call succeeds and reports the stage that stays in force.
    EXPECT_EQ(*installer::InitStage(installer::StageInstall), "StageStart");
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageStart");
    EXPECT_EQ(*installer::InitStage(), "StageStart");
    // Only the exact final word is final: an edited file is still replaced.
    writeFile(dir_ / "installer.stage", "StageStart\n");
    EXPECT_EQ(*installer::InitStage(installer::StageInstall), "StageInstall");
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageInstall");
}

TEST_F(StageFiles, StageFileThatIsALinkIsWrittenThrough) {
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
    // This second link dangles until the first set creates real/chained through both links.
    fs::create_symlink("real/chained", dir_ / "hop");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link itself, not its target, so each case starts with a new link.
        fs::remove(dir_ / "installer.stage");
        fs::create_symlink(c.link_text, dir_ / "installer.stage");
        // A dangling link gets its target made.
        EXPECT_EQ(*installer::InitStage(installer::StageInstall), "StageInstall");
        EXPECT_EQ(*installer::InitStage(installer::StageStart), "StageStart");
        EXPECT_TRUE(fs::is_symlink(dir_ / "installer.stage"));
        // The link text must survive as written, so a relative link may not come back as an
        // absolute one.
        EXPECT_EQ(fs::read_symlink(dir_ / "installer.stage"), c.link_text);
        EXPECT_EQ(readFile(c.target), "StageStart");
        EXPECT_EQ(*installer::InitStage(), "StageStart");
    }
    // The search goes into subfolders because a temporary file could also lie beside the link's
    // target.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
    }
}

// The set fails part-way through its write, deterministically: the old stage must survive
// whole, as it would not if the file were truncated and written in place.
TEST_F(StageFiles, FailedStageWriteLeavesTheOldStageWhole) {
    writeFile(dir_ / "installer.stage", "StageInstall");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {};
    // By default SIGXFSZ ends the process; ignored, it lets the oversized write fail with EFBIG
    // instead.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_xfsz {};
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_xfsz), 0);
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process can raise
    // the soft one again.
    rlimit small = saved;
    small.rlim_cur = 4;  // "Stag" fits, "StageStart" does not
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit is restored, since the limit would also apply
    // to test output sent to a file.
    const bool set = installer::InitStage(installer::StageStart).ok();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old_xfsz, nullptr);

    EXPECT_FALSE(set);
    EXPECT_EQ(readFile(dir_ / "installer.stage"), "StageInstall");
    EXPECT_FALSE(fs::exists(dir_ / "installer.stage.tmp"));
}

}  // namespace
