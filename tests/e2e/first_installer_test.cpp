/*
 * Tests the first-install endpoint and the stage file that decides what it still allows. The stage
 * goes from empty through StageInstall to StageStart, after which the endpoint refuses further
 * requests. Most tests send a request, then compare the answer's code, the text in the stage file
 * and the calls that reached the script. Others make the stage file unusable, read it while it is
 * being set, or kill the daemon during that write.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <random>

#include "e2e/endpoint_fixture.hpp"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;
const std::string kClosed =
    "Initial installation completed, subsequent operations will be redirected to the operation "
    "and maintenance management background";

class FirstInstall : public EndpointTest {
  protected:
    std::filesystem::path StageFile() const { return server_->dir() / "installer.stage"; }
};

// The steps depend on each other: a successful install sets StageInstall, and the successful
// health check after it sets StageStart, which closes the endpoint.
TEST_F(FirstInstall, WalksFromNothingToInstalledToStartedAndThenCloses) {
    EXPECT_FALSE(std::filesystem::exists(StageFile()));
    Reply r = First("action=status&token=ignored");
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message, (Strings{"out status", "second line"}));
    EXPECT_TRUE(server_->WaitForLog("InitStage-Get | Setting the stage to: StageNoInit \n"));
    // The first request creates the file empty, and the empty text stands for the stage logged as
    // StageNoInit.
    EXPECT_EQ(ReadFile(StageFile()), "");
    struct stat st {};
    ASSERT_EQ(::stat(StageFile().c_str(), &st), 0);
    // Only the owner's execute bit is checked, so the result doesn't hang on the other permission
    // bits.
    EXPECT_EQ(st.st_mode & 0100, 0100u);  // created executable, as the stage file always was

    r = First("action=install&addr=10.1.1.1");
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message, Strings{"Installation in progress, address: 10.1.1.1"});
    EXPECT_EQ(ReadFile(StageFile()), "StageInstall");
    EXPECT_TRUE(server_->WaitForLog(
        "FirstInstaller | Initial installation completed, marking stage as: StageInstall \n"));
    EXPECT_TRUE(server_->WaitForLog("InitStage-Set | Setting the stage to: StageInstall \n"));

    r = First("action=checkHealth");
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message, (Strings{"out checkHealth", "second line"}));
    EXPECT_EQ(ReadFile(StageFile()), "StageStart");

    // Once closed, even an empty query and an unknown action get the closing message. Calls is
    // cleared first so that it shows whether this request reached the script.
    for (const std::string q : {"action=status", "action=install&addr=x", "", "action=nothing"}) {
        SCOPED_TRACE(q);
        ClearCalls();
        r = First(q);
        EXPECT_EQ(r.code, 999998);
        EXPECT_EQ(r.message, Strings{kClosed});
        EXPECT_TRUE(Calls().empty());
    }
    EXPECT_TRUE(server_->WaitForLog("FirstInstaller | " + kClosed + " \n"));
}

TEST_F(FirstInstall, FailuresLeaveTheStageAlone) {
    Behave("install", 5);
    Reply r = First("action=install&addr=a");
    EXPECT_EQ(r.code, 100002);
    EXPECT_EQ(r.message, Strings{"Missing addr address, exit code: 5"});
    // Empty rather than missing: the request created the file, and the failed install didn't move
    // the stage on.
    EXPECT_EQ(ReadFile(StageFile()), "");
    EXPECT_TRUE(server_->WaitForLog("FirstInstaller | Initial installation failed \n"));

    Behave("checkHealth", 1);
    r = First("action=checkHealth");
    EXPECT_EQ(r.code, 100005);
    EXPECT_EQ(ReadFile(StageFile()), "");
    EXPECT_TRUE(server_->WaitForLog("FirstInstaller | Initial startup failed \n"));
}

TEST_F(FirstInstall, OffersOnlyItsOwnActions) {
    // Actions that this endpoint doesn't offer get status 200 with an empty body, not an error
    // code, and the script isn't run.
    for (const std::string q : {"action=stop", "action=update&service=a&version=1", "action=log",
                                "action=downloadImage", "action=consoleLog", "action=listImage"}) {
        SCOPED_TRACE(q);
        ClearCalls();
        const Reply r = First(q);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.http.body, "");
        EXPECT_TRUE(Calls().empty());
    }
    for (const std::string word : {"check", "checkStartImage", "serverInfo"}) {
        SCOPED_TRACE(word);
        ClearCalls();
        EXPECT_EQ(First("action=" + word).code, 100000);
        EXPECT_EQ(Calls(), std::vector<Strings>{{word}});
    }
    // Nothing has been started in the background here, so the list of output lines is empty.
    EXPECT_EQ(First("action=asyncOutput").http.body, "{\"code\":100000,\"message\":[]}\n");
}

TEST_F(FirstInstall, StartChecksTheImagesFirst) {
    Behave("checkStartImage", 3);
    Reply r = First("action=start");
    EXPECT_EQ(r.code, 100004);
    EXPECT_EQ(r.message, Strings{"The service startup image is missing"});

    // With the image check passing, start goes on to startall, which prints one line and then
    // holds until Release. That keeps the background run alive for the checks below.
    Behave("checkStartImage", 0);
    Behave("startall", 0, std::string("echo up\n") + kUntilReleased);
    r = First("action=start");
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message, Strings{"The background process is starting:startall"});
    // The answer only says that the start is in progress, so this call may be recorded later and
    // has to be waited for.
    EXPECT_TRUE(WaitForCall({"startServerIdExec"}));
    ASSERT_EQ(
        PollOutput("/firstinstaller", [](const Reply& o) { return !o.message.empty(); }).message,
        Strings{"up"});
    // A second start is refused while the first is still running, so Release may only come after
    // this check.
    EXPECT_EQ(First("action=start").code, 100001);
    Release();
}

TEST_F(FirstInstall, UnknownStageTextsAreIllegal) {
    // The stage must match exactly: a trailing line break, another letter case or a leading space
    // each make it illegal. The file is rewritten under a running daemon, so the stage is read
    // anew for each request.
    for (const std::string text : {"StageStart\n", "stagestart", " StageInstall", "garbage"}) {
        SCOPED_TRACE(text);
        WriteFile(StageFile(), text);
        ClearCalls();
        const Reply r = First("action=status");
        EXPECT_EQ(r.code, 999997);
        EXPECT_EQ(r.message, Strings{"Illegal string: " + text});
        EXPECT_TRUE(Calls().empty());
    }
}

// A stage file that becomes unusable while the daemon runs costs each request a JSON answer and
// the log one line, never a dropped connection or a stack trace that anyone could repeat.
TEST_F(FirstInstall, UnusableStageFileIsAnsweredAndLoggedOnce) {
    // The daemon is already up, so the check made at start has passed and the request itself meets
    // the directory.
    std::filesystem::create_directory(StageFile());
    Reply r = First("action=status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, 999997);
    EXPECT_EQ(r.message, (Strings{"The stage file cannot be used: is a directory"}));
    EXPECT_EQ(r.http.Header("content-type"), "application/json;charset=utf-8");
    EXPECT_EQ(server_->Stderr(), "");
    EXPECT_TRUE(server_->WaitForLog("FirstInstaller | The stage file cannot be used: open " +
                                    StageFile().string() + ": is a directory \n"));
    // The maintenance endpoint still answers while the stage file is unusable.
    EXPECT_EQ(Maintenance("action=status").code, 100000);

    // An install that succeeds but cannot record its stage says so instead of success.
    std::filesystem::remove(StageFile());
    // Once the directory is gone the endpoint recovers without a restart, and this request creates
    // the stage file again.
    EXPECT_EQ(First("action=status").code, 100000);
    // The script swaps the stage file for a directory during the install, after the request was
    // let in and before the new stage is recorded.
    WriteFile(server_->dir() / "behave" / "install.sh",
              "echo installing; rm -f installer.stage; mkdir installer.stage");
    r = First("action=install&addr=h");
    EXPECT_EQ(r.code, 999997);
    EXPECT_EQ(r.message, (Strings{"The stage file cannot be used: not a regular file"}));
    EXPECT_EQ(server_->Stderr(), "");
}

TEST_F(FirstInstall, ConcurrentRequestsNeverSeeAHalfWrittenStage) {
    Behave("status", 0, "true\n");
    Behave("install", 0, "true\n");
    std::atomic<bool> stop{false};
    std::atomic<int> illegal{0};
    // Installs run alongside four readers of 25 requests each. A reader that met a partly written
    // word would get the illegal-stage code, so any code other than 100000 is counted.
    auto setter = std::async(std::launch::async, [&] {
        for (int i = 0; i < 30 && !stop; ++i) First("action=install&addr=x");
    });
    std::vector<std::future<void>> readers;
    for (int t = 0; t < 4; ++t) {
        readers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 25; ++i) {
                const Reply r = First("action=status");
                if (r.code != 100000) ++illegal;
            }
        }));
    }
    for (auto& f : readers) f.get();
    // Set only after the readers are done, so that installs can overlap them throughout; the
    // setter then stops before its 30 rounds if any are left.
    stop = true;
    setter.get();
    EXPECT_EQ(illegal.load(), 0);
    EXPECT_EQ(ReadFile(StageFile()), "StageInstall");
}

// A kill at any moment of a stage set must leave the old word or the new one.
// The stage file is checked at start as the token file is: one that exists but cannot be used
// stops the start with a message naming it.
TEST(StageFile, UnusableStageFileStopsTheStart) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> plant;
        bool starts;
    };
    // A missing file and a link to nothing still let the daemon start. Opening a FIFO for reading
    // normally blocks until a writer comes, so those rows also show that the start ends instead of
    // hanging.
    const Case cases[] = {
        {"regular", [](const std::filesystem::path& p) { WriteFile(p, "StageInstall"); }, true},
        {"missing", [](const std::filesystem::path&) {}, true},
        {"dangling link",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink("elsewhere", p); },
         true},
        {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         false},
        {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
         false},
        {"link to a FIFO",
         [](const std::filesystem::path& p) {
             ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
             // The link target is a bare file name, which is resolved in the link's own folder and
             // so reaches the FIFO made beside it.
             std::filesystem::create_symlink(p.filename().string() + ".fifo", p);
         },
         false},
        {"link loop",
         [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.filename(), p); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only rows that should start wait for the port; the others are expected to exit without
        // opening it.
        Server server(ServerOptions{.wait_listen = c.starts,
                                    .prepare = [&c](const std::filesystem::path& dir) {
                                        c.plant(dir / "installer.stage");
                                    }});
        if (c.starts) {
            EXPECT_EQ(ToReply(server.Get("/firstinstaller?action=status")).code, 100000);
            continue;
        }
        EXPECT_EQ(server.WaitExit(), 2);
        EXPECT_NE(server.Stderr().find((server.dir() / "installer.stage").string()),
                  std::string::npos)
            << server.Stderr();
        EXPECT_EQ(server.Stdout().find("Server Listen"), std::string::npos);
    }
}

TEST(FirstInstallCrash, KilledWhileSettingTheStageNeverLeavesAnEmptyFile) {
    // A fixed seed gives the same sequence of delays on each run of the test.
    std::mt19937 rng(12345);
    // This daemon serves only to set up a folder, which the later rounds reuse. It is killed first
    // so that it doesn't hold the folder against them.
    Server first;
    first.Kill();
    const auto dir = first.dir();
    std::filesystem::create_directories(dir / "behave");
    WriteFile(dir / "behave" / "install.sh", "true\n");
    // The stage already holds the word that install writes, so old and new content are the same
    // and anything else found after a kill is a damaged write.
    WriteFile(dir / "installer.stage", "StageInstall");
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        Server server(ServerOptions{.reuse_dir = dir});
        std::vector<std::future<HttpResponse>> inflight;
        for (int i = 0; i < 4; ++i) {
            inflight.push_back(std::async(std::launch::async, [&server] {
                return server.Get("/firstinstaller?action=install&addr=x");
            }));
        }
        // Waits 0 to 39 milliseconds, so the kills land at different points of the four installs.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        ::kill(server.pid(), SIGKILL);
        // The requests use server by reference, so they have to finish before it goes out of scope
        // at the end of the round.
        for (auto& f : inflight) f.get();
        server.Kill();
        EXPECT_EQ(ReadFile(dir / "installer.stage"), "StageInstall");
    }
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // The trailing dot in the prefix leaves out the stage file itself and counts only files
        // named after it.
        if (entry.path().filename().string().starts_with("installer.stage.")) ++leftovers;
    }
    // After 15 kills at most one such file may remain, so repeated crashes can't fill the folder.
    EXPECT_LE(leftovers, 1) << "each crash left a file of its own behind";
}

}  // namespace
}  // namespace e2e
