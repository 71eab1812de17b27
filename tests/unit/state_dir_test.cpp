/*
 * Covers how the installer picks its state folder and how it locks it. ChooseStateDir prefers the
 * given option, then the environment value, then the executable's folder; it returns a normalized
 * path and creates the folder in the first two cases. LockStateDir returns a descriptor that holds
 * the lock while it is open. Each test works in its own temporary folder.
 */
#include "installer/state_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives 0 when stat fails, so a missing folder fails the mode checks instead of passing unnoticed.
// The mask also keeps the setuid, setgid and sticky bits.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class StateDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/state-dir-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(StateDir, OptionThenSystemdThenTheExecutablesFolder) {
    const std::string exe = (dir_ / "exe").string();
    const std::string opt = (dir_ / "opt").string();
    const std::string sd = (dir_ / "sd").string();
    // systemd separates several state directories with colons; the first one is expected to win.
    const std::string both = sd + ":" + (dir_ / "second").string();
    struct Case {
        std::string given;
        const char* env;
        std::string want;
    };
    // An empty environment value counts as unset. In the last row "/./x/.." folds away as text, so
    // x need not exist.
    const Case cases[] = {
        {"", nullptr, exe},        {"", "", exe},
        {opt, nullptr, opt},       {opt, sd.c_str(), opt},
        {"", sd.c_str(), sd},      {"", both.c_str(), sd},
        {opt + "/", nullptr, opt}, {opt + "/./x/..", nullptr, opt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given + " | " + (c.env ? c.env : "(unset)"));
        EXPECT_EQ(installer::ChooseStateDir(c.given, c.env, exe), c.want);
        if (c.want != exe) {
            EXPECT_TRUE(fs::is_directory(c.want));
        }
    }
    // The executable's own folder is taken as it is, never made.
    EXPECT_FALSE(fs::exists(exe));
}

TEST_F(StateDir, MissingFoldersAreMadeForTheOwnerAloneAndExistingOnesLeftAsTheyAre) {
    fs::create_directory(dir_ / "open");
    // Set explicitly because the umask may have removed bits when the folder was created.
    fs::permissions(dir_ / "open", fs::perms::all);
    EXPECT_EQ(installer::ChooseStateDir((dir_ / "open").string(), nullptr, "."),
              (dir_ / "open").string());
    EXPECT_EQ(modeOf(dir_ / "open"), 0777);

    EXPECT_EQ(installer::ChooseStateDir("", (dir_ / "a/b/c").string().c_str(), "."),
              (dir_ / "a/b/c").string());
    // Parents made on the way must be as private as the last folder, so each level is checked.
    for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir_ / made), 0700) << made;
}

TEST_F(StateDir, RelativeFolderIsTakenFromTheWorkingDirectory) {
    // The working directory belongs to the whole process: only a child of its own changes it.
    EXPECT_EXIT(
        {
            fs::current_path(dir_);
            const std::string got = installer::ChooseStateDir("rel/state", nullptr, ".");
            if (got != (dir_ / "rel/state").string()) std::fprintf(stderr, "got %s\n", got.c_str());
            std::_Exit(got == (dir_ / "rel/state").string() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The child's change of directory ends with it, but the folder it made remains visible here.
    EXPECT_TRUE(fs::is_directory(dir_ / "rel/state"));
}

TEST_F(StateDir, FolderThatCannotBeMadeIsReportedWithItsCause) {
    // A regular file in the middle of the path makes creating the folder fail with ENOTDIR, also
    // when run as root.
    std::ofstream(dir_ / "file") << "x";
    try {
        installer::ChooseStateDir((dir_ / "file/state").string(), nullptr, ".");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "state folder " + (dir_ / "file/state").string() + ": not a directory");
    }
}

TEST_F(StateDir, LockIsHeldByOneHolderAtATimeAndNeverByChildren) {
    platform::UniqueFd first = installer::LockStateDir(dir_.string());
    ASSERT_TRUE(first);
    // Close-on-exec keeps a started program from inheriting the descriptor and holding the lock
    // after the installer has gone.
    EXPECT_NE(::fcntl(first.get(), F_GETFD) & FD_CLOEXEC, 0);
    // Each holder opens the folder anew, so a second one is refused even in the same process.
    EXPECT_FALSE(installer::LockStateDir(dir_.string()));
    // Closing the descriptor is what gives up the lock, so the next attempt succeeds.
    first.reset();
    EXPECT_TRUE(installer::LockStateDir(dir_.string()));
    // Nothing was written to take it.
    EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
