#include "runs/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

runs::RunRecord aRunningRecord() {
    runs::RunRecord r;
    r.id = "0123456789abcdef";
    r.kind = "sync";
    r.origin = {"/installer", "status", "127.0.0.1:40000", ""};
    r.words = {"status"};
    r.command = "./service.sh status";
    r.startedMs = 1767225600123;
    r.state = "running";
    return r;
}

// Each change of a record shows in its JSON, which is byte for byte the record's own encoding;
// between changes it is made once and shared by every copy, and a reader that took it before a
// change keeps what it took.
TEST(EncodedRecord, ItsJsonFollowsEachChangeAndIsMadeOncePerChange) {
    struct Change {
        const char* name;
        std::function<void(runs::RunRecord&)> change;
        const char* shows;
    };
    const Change changes[] = {
        {"output counted",
         [](runs::RunRecord& r) {
             r.lines = 3;
             r.bytes = 42;
         },
         R"("bytes":42)"},
        {"a keeper", [](runs::RunRecord& r) { r.keeper = 4242; }, R"("keeper_pid":4242)"},
        {"ended",
         [](runs::RunRecord& r) {
             r.state = "succeeded";
             r.endedMs = r.startedMs + 1500;
             r.exitCode = 0;
         },
         R"("state":"succeeded")"},
        {"output no longer kept", [](runs::RunRecord& r) { r.outputKept = false; },
         R"("output_kept":false)"},
    };
    runs::EncodedRecord record(aRunningRecord());
    auto taken = record.Json();
    std::string takenText = *taken;
    EXPECT_EQ(takenText, aRunningRecord().Json());
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        record.Update(c.change);
        const auto json = record.Json();
        EXPECT_EQ(*json, record.Record().Json());
        EXPECT_NE(json->find(c.shows), std::string::npos) << *json;
        EXPECT_EQ(*taken, takenText);
        EXPECT_EQ(record.Json(), json);
        const runs::EncodedRecord copy = record;
        EXPECT_EQ(copy.Json(), json);
        taken = json;
        takenText = *json;
    }
}

}  // namespace
