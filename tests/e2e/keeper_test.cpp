#include "runs/keeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "e2e/harness.hpp"
#include "platform/sys/fd.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A folder of its own for a keeper's files, removed afterwards.
class KeeperFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/keeper-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        out_ = dir_ / "run.out";
        exit_ = dir_ / "run.exit";
    }
    void TearDown() override {
        if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Keeps a run of cmd to its end, as the daemon does.
    runs::Followed keep(const std::string& cmd, std::string& error) {
        std::ofstream(out_, std::ios::app).flush();
        const auto pid = runs::StartKeeper(INSTALLER_SERVER_BIN, out_, exit_, cmd);
        if (!pid) {
            error = pid.error().text;
            return {};
        }
        return runs::FollowKeptRun(
            out_, exit_, *pid, [](std::string_view) {}, [] {});
    }

    bool tmpLeft() const {
        for (const auto& e : fs::recursive_directory_iterator(dir_)) {
            if (e.path().extension() == ".tmp") return true;
        }
        return false;
    }

    fs::path dir_, out_, exit_;
    std::optional<fs::path> mounted_;
};

// The pid of a child of this process running the keeper, once there is one.
pid_t keeperChild() {
    const auto deadline = std::chrono::steady_clock::now() + e2e::Scaled(10s);
    do {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string stat = ReadFile(e.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
                ppid == ::getpid() && stat.find("(installer-serve") != std::string::npos) {
                return static_cast<pid_t>(std::stoi(e.path().filename()));
            }
        }
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

// A keeper that dies before it holds its run is no start: the daemon hears it and the script
// never runs.
TEST_F(KeeperFiles, AKeeperKilledBeforeItsLockIsNoStart) {
    std::ofstream(out_).flush();
    // Holding the lock keeps the keeper short of it until it is killed.
    platform::UniqueFd lock(::open(out_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    auto started = std::async(std::launch::async, [&] {
        return runs::StartKeeper(INSTALLER_SERVER_BIN, out_, exit_,
                                 "touch " + (dir_ / "ran").string());
    });
    const pid_t keeper = keeperChild();
    ASSERT_GT(keeper, 0);
    ::kill(keeper, SIGKILL);
    const auto refused = started.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "the run's keeper ended before it started the run");
    lock.reset();
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    EXPECT_FALSE(tmpLeft());
}

// A keeper whose daemon went away before hearing of the run does not start the script, and
// records why, so that a daemon that found it meanwhile records no lost run.
TEST_F(KeeperFiles, AKeeperWhoseDaemonIsGoneNeverStartsTheScript) {
    std::ofstream(out_).flush();
    platform::UniqueFd lock(::open(out_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    platform::UniqueFd daemonEnd(fds[0]);
    const platform::UniqueFd keeperEnd(fds[1]);
    const auto pid = platform::SpawnDetached(
        {INSTALLER_SERVER_BIN, runs::kKeeperFlag, out_, exit_, "touch " + (dir_ / "ran").string()},
        keeperEnd.get());
    ASSERT_TRUE(pid) << pid.why();
    // The daemon is gone before the keeper can take the lock.
    daemonEnd.reset();
    lock.reset();
    platform::WaitExit(*pid);
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    const auto read = runs::ReadKeptExit(exit_);
    ASSERT_TRUE(read) << read.why();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->status.reason, "the daemon stopped before the run started");
    EXPECT_FALSE(tmpLeft());
}

// Under a file size limit the keeper survives its failed writes (SIGXFSZ is ignored) and
// records the run's end with its output cut.
TEST_F(KeeperFiles, AFileSizeLimitCutsTheOutputNotTheKeeper) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 64 << 10;
    std::future<runs::Followed> kept;
    {
        // The keeper inherits the limit; the test's own files are written without it.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        std::ofstream(out_).flush();
        const auto pid = runs::StartKeeper(INSTALLER_SERVER_BIN, out_, exit_,
                                           "head -c 1000000 /dev/zero; exit 0");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ASSERT_TRUE(pid) << pid.why();
        const runs::Followed followed = runs::FollowKeptRun(
            out_, exit_, *pid, [](std::string_view) {}, [] {});
        ASSERT_TRUE(followed.status) << followed.lostReason;
        EXPECT_TRUE(followed.status->Success());
        EXPECT_TRUE(followed.outputCut);
    }
    EXPECT_LE(fs::file_size(out_), std::uintmax_t{64} << 10);
    EXPECT_FALSE(tmpLeft());
}

// A keeper killed by hand leaves no script running with nobody to stop it or record its end.
TEST_F(KeeperFiles, AKilledKeepersScriptDiesWithIt) {
    std::ofstream(out_).flush();
    const fs::path pidFile = dir_ / "script.pid";
    const auto keeper = runs::StartKeeper(INSTALLER_SERVER_BIN, out_, exit_,
                                          "echo $$ > " + pidFile.string() + "; exec sleep 300");
    ASSERT_TRUE(keeper) << keeper.error().text;
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(pidFile).empty(); }));
    const std::string script = "/proc/" + std::to_string(std::stoi(ReadFile(pidFile)));
    ASSERT_EQ(::kill(*keeper, SIGKILL), 0);
    platform::WaitExit(*keeper);
    EXPECT_TRUE(WaitUntil([&] {
        const std::string stat = ReadFile(script + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    }));
}

// On a full state folder a run that filled it still has its end recorded, and a run that
// cannot have room for its end is refused before its script starts; no temporary file stays.
TEST_F(KeeperFiles, AFullDiskIsNoLostRun) {
    const fs::path small = dir_ / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    mounted_ = small;
    out_ = small / "run.out";
    exit_ = small / "run.exit";
    std::string error;
    const runs::Followed filled = keep("head -c 1000000 /dev/zero; exit 0", error);
    ASSERT_TRUE(filled.status) << error << filled.lostReason;
    EXPECT_TRUE(filled.status->Success());
    EXPECT_TRUE(filled.outputCut);
    EXPECT_FALSE(tmpLeft());

    exit_ = small / "next.exit";
    out_ = small / "next.out";
    const runs::Followed refused = keep("touch " + (dir_ / "ran").string(), error);
    EXPECT_FALSE(refused.status);
    EXPECT_EQ(error, "no space left on device");
    EXPECT_FALSE(fs::exists(dir_ / "ran"));
    EXPECT_FALSE(tmpLeft());
}

}  // namespace
}  // namespace e2e
