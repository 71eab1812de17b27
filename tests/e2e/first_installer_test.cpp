#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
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

TEST_F(FirstInstall, WalksFromNothingToInstalledToStartedAndThenCloses) {
    EXPECT_FALSE(std::filesystem::exists(StageFile()));
    Reply r = First("action=status&token=ignored");
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message, (Strings{"out status", "second line"}));
    EXPECT_TRUE(server_->WaitForLog("InitStage-Get | Setting the stage to: StageNoInit \n"));
    EXPECT_EQ(ReadFile(StageFile()), "");
    struct stat st {};
    ASSERT_EQ(::stat(StageFile().c_str(), &st), 0);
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
    EXPECT_EQ(ReadFile(StageFile()), "");
    EXPECT_TRUE(server_->WaitForLog("FirstInstaller | Initial installation failed \n"));

    Behave("checkHealth", 1);
    r = First("action=checkHealth");
    EXPECT_EQ(r.code, 100005);
    EXPECT_EQ(ReadFile(StageFile()), "");
    EXPECT_TRUE(server_->WaitForLog("FirstInstaller | Initial startup failed \n"));
}

TEST_F(FirstInstall, OffersOnlyItsOwnActions) {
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
    EXPECT_EQ(First("action=asyncOutput").http.body, "{\"code\":100000,\"message\":[]}\n");
}

TEST_F(FirstInstall, StartChecksTheImagesFirst) {
    Behave("checkStartImage", 3);
    Reply r = First("action=start");
    EXPECT_EQ(r.code, 100004);
    EXPECT_EQ(r.message, Strings{"The service startup image is missing"});

    Behave("checkStartImage", 0);
    Behave("startall", 0, "echo up; sleep 2\n");
    r = First("action=start");
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message, Strings{"The background process is starting:startall"});
    EXPECT_TRUE(WaitForCall({"startServerIdExec"}));
    ASSERT_EQ(
        PollOutput("/firstinstaller", [](const Reply& o) { return !o.message.empty(); }).message,
        Strings{"up"});
    EXPECT_EQ(First("action=start").code, 100001);
}

TEST_F(FirstInstall, UnknownStageTextsAreIllegal) {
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

TEST_F(FirstInstall, UnusableStageFileAbortsOnlyThatRequest) {
    std::filesystem::create_directory(StageFile());
    const std::string raw =
        server_->SendRaw("GET /firstinstaller?action=status HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
    EXPECT_EQ(raw, "");  // closed without a reply
    EXPECT_NE(server_->Stderr().find("http: panic serving 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(server_->Stderr().find("Bad"), std::string::npos);

    EXPECT_EQ(Maintenance("action=status").code, 100000);
    std::filesystem::remove(StageFile());
    EXPECT_EQ(First("action=status").code, 100000);
}

TEST_F(FirstInstall, ConcurrentRequestsNeverSeeAHalfWrittenStage) {
    Behave("status", 0, "true\n");
    Behave("install", 0, "true\n");
    std::atomic<bool> stop{false};
    std::atomic<int> illegal{0};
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
    stop = true;
    setter.get();
    EXPECT_EQ(illegal.load(), 0);
    EXPECT_EQ(ReadFile(StageFile()), "StageInstall");
}

// A kill at any moment of a stage set must leave the old word or the new one.
TEST(FirstInstallCrash, KilledWhileSettingTheStageNeverLeavesAnEmptyFile) {
    std::mt19937 rng(12345);
    Server first;
    first.Kill();
    const auto dir = first.dir();
    std::filesystem::create_directories(dir / "behave");
    WriteFile(dir / "behave" / "install.sh", "true\n");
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
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        ::kill(server.pid(), SIGKILL);
        for (auto& f : inflight) f.get();
        server.Kill();
        EXPECT_EQ(ReadFile(dir / "installer.stage"), "StageInstall");
    }
    int leftovers = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with("installer.stage.")) ++leftovers;
    }
    EXPECT_LE(leftovers, 1) << "each crash left a file of its own behind";
}

}  // namespace
}  // namespace e2e
