#include "runs/keeper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys/fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes every descriptor this process may still open, under a lowered soft limit, until reset.
class NoDescriptorsLeft {
  public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const platform::UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(probe.get()) + 16;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int i = 0; i < 64; ++i) {
            platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd) break;
            taken_.push_back(std::move(fd));
        }
    }
    ~NoDescriptorsLeft() { Reset(); }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

    void Reset() {
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<platform::UniqueFd> taken_;
};

// A follower that cannot open the keeper's files (too many open files) neither takes its own
// failure for a keeper gone nor records the run as lost: once it can read again it finds the
// end the keeper recorded, whether it watches the keeper through its lock or as its parent.
TEST(FollowKeptRun, TooManyOpenFilesDoNotMakeALostRun) {
    for (const bool ownKeeper : {false, true}) {
        SCOPED_TRACE(ownKeeper ? "own keeper" : "keeper found through its lock");
        char templ[] = "/tmp/keeper-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        const fs::path dir = templ;
        const std::string out = dir / "run.out";
        const std::string exit = dir / "run.exit";
        std::ofstream(out) << "line\n";
        std::ofstream(exit) << R"({"exited":0})";

        platform::UniqueFd lock(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
        pid_t keeper = 0;
        if (ownKeeper) {
            lock.reset();
            keeper = ::fork();
            ASSERT_GE(keeper, 0);
            if (keeper == 0) {
                ::pause();
                ::_exit(0);
            }
        }

        std::mutex mu;
        std::condition_variable cv;
        int errors = 0;
        std::string output;
        runs::Followed followed;
        // The thread starts while descriptors are left (UndefinedBehaviorSanitizer needs some to
        // check it) and follows once none is.
        bool go = false;
        std::optional<NoDescriptorsLeft> none;
        std::thread follower([&] {
            {
                std::unique_lock l(mu);
                cv.wait(l, [&] { return go; });
            }
            followed = runs::FollowKeptRun(
                out, exit, keeper,
                [&](std::string_view chunk) {
                    std::lock_guard l(mu);
                    output.append(chunk);
                },
                [] {},
                [&](const platform::Failure&) {
                    std::lock_guard l(mu);
                    ++errors;
                    cv.notify_all();
                });
        });
        none.emplace();
        {
            std::lock_guard l(mu);
            go = true;
        }
        cv.notify_all();
        if (ownKeeper) {
            // Gone while the follower cannot read: it must not conclude that there is no end.
            ::kill(keeper, SIGKILL);
            siginfo_t info{};
            ::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOWAIT);
        }
        {
            std::unique_lock l(mu);
            const int seen = errors;
            EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return errors >= seen + 6; }));
        }
        none->Reset();
        follower.join();
        ASSERT_TRUE(followed.status) << followed.lostReason;
        EXPECT_TRUE(followed.status->Success());
        EXPECT_EQ(output, "line\n");
        lock.reset();
        fs::remove_all(dir);
    }
}

// A keeper that an older daemon started, before exit files had a folder of their own, records
// its run's end beside the output: a daemon upgraded meanwhile finds it there, and a run whose
// keeper recorded nothing anywhere is still lost.
TEST(FollowKeptRun, AnEndRecordedBesideTheOutputByAnOlderKeeperIsNoLostRun) {
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "recorded beside the output" : "recorded nowhere");
        char templ[] = "/tmp/keeper-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        const fs::path dir = templ;
        fs::create_directories(dir / "exits");
        const std::string out = dir / "0123456789abcdef.out";
        std::ofstream(out) << "line\n";
        if (recorded) std::ofstream(dir / "0123456789abcdef.exit") << R"({"exited":3})";
        std::string output;
        const runs::Followed followed = runs::FollowKeptRun(
            out, dir / "exits" / "0123456789abcdef.exit", 0,
            [&](std::string_view chunk) { output.append(chunk); }, [] {},
            [](const platform::Failure&) {});
        EXPECT_EQ(output, "line\n");
        if (recorded) {
            ASSERT_TRUE(followed.status) << followed.lostReason;
            EXPECT_EQ(followed.status->ErrorText(), "exit status 3");
        } else {
            EXPECT_FALSE(followed.status);
            EXPECT_FALSE(followed.lostReason.empty());
        }
        fs::remove_all(dir);
    }
}

}  // namespace
