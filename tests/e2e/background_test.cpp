/*
 * Sends maintenance actions to a running server and checks the replies, the calls ./service.sh
 * received, the log and the polled output. A test first sets what a script word does, then sends
 * the action; the reply comes while the run may still be going, so the rest is learnt by waiting
 * for a call, a log line or a list. One background run at a time holds the slot, and other starts
 * get 100001 meanwhile. AsyncExecShell-End is logged just before the slot frees, so a test that
 * starts another run after that line must retry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "e2e/endpoint_fixture.hpp"

namespace e2e {
namespace {

using Strings = std::vector<std::string>;
// Compared as the whole message list of a 100001 reply, so a change of wording in the server must
// be made here too.
const std::string kBusy =
    "A background command is already running, please try again later or check the background "
    "output through action=asyncOutput";

class Background : public EndpointTest {};

// The raw body is compared, not the parsed reply, so that an empty array cannot turn into null or
// a missing field unnoticed.
TEST_F(Background, OutputQueryBeforeAnyRunIsAnEmptyArray) {
    const Reply r = Maintenance("action=asyncOutput");
    EXPECT_EQ(r.http.body, "{\"code\":100000,\"message\":[]}\n");
}

TEST_F(Background, StartRunsTheSideRunAndStartallThenKeepsTheLinesAsTheLastList) {
    Behave("startall", 0, "echo started; echo done\n");
    const Reply r = Maintenance("action=start");
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message, Strings{"The background process is starting:startall"});
    EXPECT_TRUE(WaitForCall({"startServerIdExec"}));
    EXPECT_TRUE(WaitForCall({"startall"}));
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
    // Polls until both lines are there, then compares the list, so a third line or another order
    // would still fail.
    EXPECT_EQ(
        PollOutput("/installer", [](const Reply& o) { return o.message.size() == 2; }).message,
        (Strings{"started", "done"}));
    const std::string log = server_->Stdout();
    EXPECT_NE(log.find("AsyncExecShell-Begin | bash -c ./service.sh startall \n"),
              std::string::npos);
    EXPECT_NE(log.find("StartServerIdExec | bash -c ./service.sh startServerIdExec \n"),
              std::string::npos);
}

// Status 0 lets a step pass and any other fails it; a failed update or image check gives the same
// 100004 and no background run.
TEST_F(Background, StartChecksImagesOnlyAfterBothUpdates) {
    struct Case {
        const char* name;
        std::string query;
        int updateCode;
        int checkCode;
        std::vector<Strings> calls;  // synchronous calls, in order
        bool starts;
    };
    // The third case shows that the check is skipped after a single update: checkStartImage would
    // exit 2 there, yet the start is accepted. In the second case, with both updates passed, the
    // same status 2 refuses it.
    const Case cases[] = {
        {"community update fails", "community=v1", 1, 0, {{"update", "community", "v1"}}, false},
        {"both updates pass, image check fails",
         "community=a&doc=b",
         0,
         2,
         {{"update", "community", "a"}, {"update", "doc", "b"}, {"checkStartImage"}},
         false},
        {"one update passes, no image check", "doc=d", 0, 2, {{"update", "doc", "d"}}, true},
        {"doc update fails after community",
         "community=a&doc=b",
         3,
         0,
         {{"update", "community", "a"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One status serves both update calls of a case: with 3 and both parameters given, the
        // community update already fails and the doc update is not called.
        Behave("update", c.updateCode);
        Behave("checkStartImage", c.checkCode);
        Behave("startall", 0, "true\n");
        // Calls left from the case before would satisfy the wait for startall and spoil the exact
        // comparison below.
        ClearCalls();
        const Reply r = Maintenance("action=start&" + c.query);
        if (c.starts) {
            EXPECT_EQ(r.code, 100000);
            ASSERT_TRUE(WaitForCall({"startall"}));
        } else {
            EXPECT_EQ(r.code, 100004);
            EXPECT_EQ(r.message, Strings{"The service startup image is missing"});
        }
        // The background calls are taken out because their timing is open: nothing here waits for
        // startServerIdExec, so it may or may not be noted yet. What remains is the synchronous
        // calls in their order.
        auto calls = Calls();
        std::erase_if(calls, [](const Strings& s) {
            return s == Strings{"startall"} || s == Strings{"startServerIdExec"};
        });
        EXPECT_EQ(calls, c.calls);
        // Let a started run swap its lists before the next case.
        if (c.starts) {
            ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
        }
    }
}

TEST_F(Background, BusyWhileLinesAreHeldRefusesNewRuns) {
    // The script stops between its two lines, so the run is surely alive, with one line out, while
    // the refusals are checked.
    Behave("startall", 0, std::string("echo one\n") + kUntilReleased + "echo two\n");
    ASSERT_EQ(Maintenance("action=start").code, 100000);
    ASSERT_EQ(PollOutput("/installer", [](const Reply& o) { return !o.message.empty(); }).message,
              Strings{"one"});

    for (const std::string q :
         {"action=start", "action=downloadImage", "action=downloadLatestImage"}) {
        SCOPED_TRACE(q);
        const Reply r = Maintenance(q);
        EXPECT_EQ(r.code, 100001);
        EXPECT_EQ(r.message, Strings{kBusy});
    }
    // An update asked for with start still runs first, synchronously.
    ClearCalls();
    EXPECT_EQ(Maintenance("action=start&community=c1").code, 100001);
    const std::vector<Strings> updateOnly{{"update", "community", "c1"}};
    EXPECT_EQ(Calls(), updateOnly);
    // A synchronous action is not held up by the background run.
    EXPECT_EQ(Maintenance("action=status").code, 100000);
    // No end logged yet proves that the replies above were given while the run was still going,
    // not after it.
    EXPECT_EQ(server_->Stdout().find("AsyncExecShell-End"), std::string::npos);
    Release();
}

// The script prints nothing, so an empty output list must not be taken for a free slot.
TEST_F(Background, SilentRunIsBusyFromItsStartUntilItEnds) {
    Behave("startall", 0, kUntilReleased);
    ASSERT_EQ(Maintenance("action=start").code, 100000);
    ASSERT_TRUE(WaitForCall({"startall"}));
    EXPECT_EQ(Maintenance("action=downloadImage").code, 100001);
    Release();
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
    Reply next;
    // A refused try starts nothing, so asking again is harmless; the first reply with another code
    // is kept in next and checked below.
    EXPECT_TRUE(WaitUntil([&] {
        next = Maintenance("action=downloadImage");
        return next.code != 100001;
    }));
    EXPECT_EQ(next.code, 100000);
}

TEST_F(Background, BurstOfStartsRunsStartallOnce) {
    // Held until every request has its reply, so that none can come after the run's end.
    Behave("startall", 0, kUntilReleased);
    constexpr int kRequests = 12;
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < kRequests; ++i) {
        // The async policy gives each request a thread of its own; deferred calls would run one
        // after another in get() and make no burst.
        replies.push_back(
            std::async(std::launch::async, [this] { return Maintenance("action=start"); }));
    }
    int started = 0;
    int busy = 0;
    for (auto& f : replies) {
        const Reply r = f.get();
        if (r.code == 100000) ++started;
        // The text is checked as well as the code, so a reply that is neither a start nor this
        // refusal is counted nowhere: one such among the 12 would leave busy at 10 instead of 11.
        if (r.code == 100001 && r.message == Strings{kBusy}) ++busy;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(busy, kRequests - 1);
    Release();
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
    const auto calls = Calls();
    // Compares whole calls, so startServerIdExec is not counted.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Strings{"startall"}), 1);
}

// The value decodes to one with a NUL byte inside, which no program argument can carry. The
// request is accepted all the same; the failure shows only in the log.
TEST_F(Background, ValueWithANulStartsNothingAndStillSwaps) {
    const Reply r = Maintenance("action=downloadImage&service=web%00x");
    EXPECT_EQ(r.code, 100000);
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
    const std::string log = server_->Stdout();
    // The doubled backslash searches for the four characters \x00: the log shows the byte escaped,
    // not raw.
    EXPECT_NE(log.find("AsyncExecShell | bash -c ./service.sh downloadImage 'web\\x00x' |  | "
                       "invalid argument \n"),
              std::string::npos)
        << log;
    // The run has ended by now, so no call can still be on its way.
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(PollOutput("/installer", [](const Reply& o) { return o.code == 100000; }).message,
              Strings{});
    // The slot frees at the swap, just after the end's log line.
    Reply next;
    EXPECT_TRUE(WaitUntil([&] {
        next = Maintenance("action=downloadImage");
        return next.code != 100001;
    }));
    EXPECT_EQ(next.code, 100000);
}

// Pollers share the list's blocks while lines go on arriving: each poll is a prefix of the run's
// lines, whole lines only, and the last list is the run's output exactly.
TEST_F(Background, ManyPollersDuringABigRunSeePrefixesAndTheWholeEnd) {
    Behave("downloadImage", 0, "for i in $(seq 1 5000); do echo \"pulled layer $i <ok>\"; done\n");
    Strings want;
    for (int i = 1; i <= 5000; ++i) want.push_back("pulled layer " + std::to_string(i) + " <ok>");
    ASSERT_EQ(Maintenance("action=downloadImage").code, 100000);
    std::vector<std::future<bool>> pollers;
    for (int p = 0; p < 4; ++p) {
        // The pollers read want without a lock, which holds only because nothing changes it after
        // this point.
        pollers.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 20; ++i) {
                const Reply r = Maintenance("action=asyncOutput");
                // The size test must come first: std::equal reads as many elements of want as the
                // reply has, and a longer reply would take it past the end. An empty reply passes
                // as a prefix.
                if (r.code != 100000 || r.message.size() > want.size() ||
                    !std::equal(r.message.begin(), r.message.end(), want.begin())) {
                    return false;
                }
                std::this_thread::sleep_for(20ms);
            }
            return true;
        }));
    }
    for (auto& p : pollers) EXPECT_TRUE(p.get());
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 30s));
    EXPECT_EQ(PollOutput("/installer", [&](const Reply& o) { return o.message == want; }).message,
              want);
}

TEST_F(Background, DownloadOutputGrowsWhilePolledThenBecomesTheLastList) {
    Behave("downloadImage", 0, "for i in 1 2 3 4; do echo line$i; sleep 0.3; done\n");
    const Reply r = Maintenance("action=downloadImage&service=web&version=1.2");
    EXPECT_EQ(r.code, 100000);
    EXPECT_EQ(r.message,
              Strings{"The background process is starting to pull the imagedownloadImage"});
    ASSERT_TRUE(WaitForCall({"downloadImage", "web", "1.2"}));

    std::size_t seen = 0;
    // A poll may find more lines than asked for, hence at least want, and the check of the line at
    // want - 1: for want 3 that is "line3", whether three or four have arrived.
    for (std::size_t want = 1; want <= 4; ++want) {
        const Reply o =
            PollOutput("/installer", [&](const Reply& x) { return x.message.size() >= want; });
        ASSERT_GE(o.message.size(), want);
        EXPECT_EQ(o.message[want - 1], "line" + std::to_string(want));
        seen = o.message.size();
    }
    // The last round asked for at least 4, so this says that there was no fifth.
    EXPECT_EQ(seen, 4u);
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
    // Read once, without polling: whether the lists have swapped yet or not, the four lines must
    // be there.
    EXPECT_EQ(Maintenance("action=asyncOutput").message,
              (Strings{"line1", "line2", "line3", "line4"}));
    // Once the lists have swapped (just after the end's log line) nothing counts as running.
    Reply next;
    EXPECT_TRUE(WaitUntil([&] {
        next = Maintenance("action=downloadLatestImage");
        return next.code != 100001;
    }));
    EXPECT_EQ(next.code, 100000);
}

TEST_F(Background, DownloadWordsDropAVersionWithoutAService) {
    Behave("downloadImage", 0, "true\n");
    EXPECT_EQ(Maintenance("action=downloadImage&version=9").code, 100000);
    // The call is the bare word: the 9 given as version is not passed on, since no service came
    // with it.
    EXPECT_TRUE(WaitForCall({"downloadImage"}));
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
    ClearCalls();
    // The slot frees at the swap, just after the end's log line.
    Reply next;
    EXPECT_TRUE(WaitUntil([&] {
        next = Maintenance("action=downloadLatestImage&service=a%20b");
        return next.code != 100001;
    }));
    EXPECT_EQ(next.message,
              Strings{"The background process is starting to pull the imagedownloadLatestImage"});
    // The decoded space stays inside one argument, so the value is not split into two words.
    EXPECT_TRUE(WaitForCall({"downloadLatestImage", "a b"}));
}

TEST_F(Background, LineWrittenInTwoPiecesArrivesWhole) {
    // The pause falls inside the first line, and the last output has no newline: the halves must
    // be joined into one line, and the unfinished tail still counts as a line at the run's end.
    Behave("downloadLatestImage", 0,
           "printf 'first-'; sleep 0.3; printf 'second\\n'; printf 'tail'\n");
    ASSERT_EQ(Maintenance("action=downloadLatestImage").code, 100000);
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
    EXPECT_EQ(Maintenance("action=asyncOutput").message, (Strings{"first-second", "tail"}));
}

// The start is accepted before the script's status 4 is known, so the failure appears in the log
// only, and the line printed before it is kept.
TEST_F(Background, FailingRunIsLoggedAndStillSwaps) {
    Behave("startall", 4, "echo broken\n");
    ASSERT_EQ(Maintenance("action=start").code, 100000);
    ASSERT_TRUE(server_->WaitForLog("AsyncExecShell-End", 10s));
    EXPECT_NE(server_->Stdout().find("AsyncExecShell | bash -c ./service.sh startall | "),
              std::string::npos);
    EXPECT_NE(server_->Stdout().find("exit status 4 \n"), std::string::npos);
    EXPECT_EQ(Maintenance("action=asyncOutput").message, Strings{"broken"});
}

}  // namespace
}  // namespace e2e
