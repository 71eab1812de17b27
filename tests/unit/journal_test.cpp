#include "runs/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "installer/log.hpp"

namespace {

const installer::DaemonLog daemonLog;

namespace fs = std::filesystem;

class RunStoreFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/runs-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static platform::ExitStatus exited(int code) {
        platform::ExitStatus s;
        s.kind = platform::ExitStatus::Kind::Exited;
        s.code = code;
        return s;
    }

    fs::path dir_;
};

// However many runs there are, the records and outputs on disk stay within their bounds, and a
// store loaded afresh finds the newest records.
TEST_F(RunStoreFiles, KeepTheNewestRecordsAndOutputsOnly) {
    std::string last;
    {
        runs::Journal store(dir_, daemonLog);
        store.Load();
        for (std::size_t i = 0; i < runs::kKeptRecords + 150; ++i) {
            const auto run = store.Begin("sync", {}, {"status"}, "./service.sh status");
            std::ofstream(run->OutputPath()) << "line " << i << "\n";
            store.End(*run, exited(0));
            last = run->Record().id;
        }
        EXPECT_EQ(store.List(runs::kKeptRecords, "", "").size(), runs::kKeptRecords);
    }
    std::size_t outputs = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "installer.runs.d")) {
        outputs += entry.path().extension() == ".out";
    }
    EXPECT_EQ(outputs, runs::kKeptOutputs);
    std::size_t lines = 0;
    std::ifstream journal(dir_ / "installer.runs");
    for (std::string line; std::getline(journal, line);) ++lines;
    // Two lines a run, rewritten to one a record once it passes twice the records kept.
    EXPECT_LE(lines, 2 * runs::kKeptRecords + 2);

    runs::Journal again(dir_, daemonLog);
    again.Load();
    const auto newest = again.List(1, "", "");
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].id, last);
    EXPECT_EQ(newest[0].state, "succeeded");
    EXPECT_EQ(newest[0].lines, 1u);
}

// An ended output over its bound keeps its head and its tail, whole lines each, with a line
// that says how much was left out.
TEST_F(RunStoreFiles, AnOutputOverItsBoundKeepsHeadAndTail) {
    runs::Journal store(dir_, daemonLog);
    store.Load();
    const auto run = store.Begin("background", {}, {"startall"}, "./service.sh startall");
    {
        std::ofstream out(run->OutputPath());
        const std::string line(99, 'x');
        for (std::uint64_t written = 0; written < runs::kMaxOutputFileBytes + (8 << 20);
             written += 100) {
            out << line << '\n';
        }
        out << "the last line\n";
    }
    store.End(*run, exited(3));
    struct stat st {};
    ASSERT_EQ(::stat(run->OutputPath().c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), runs::kMaxOutputFileBytes);
    std::ifstream in(run->OutputPath());
    std::string first, line, lastLine;
    std::getline(in, first);
    bool marker = false;
    while (std::getline(in, line)) {
        if (line.starts_with("[... ")) marker = true;
        lastLine = line;
    }
    EXPECT_EQ(first, std::string(99, 'x'));
    EXPECT_TRUE(marker);
    EXPECT_EQ(lastLine, "the last line");
    // The record keeps the counts of the whole output.
    EXPECT_GT(run->Record().bytes, runs::kMaxOutputFileBytes);
}

// No request value can make a record large: each is cut to its bound with a marker, the whole
// lengths are kept, and a record loaded again from the journal is the same.
TEST_F(RunStoreFiles, RecordsOfHugeValuesStaySmall) {
    const std::string mib(1 << 20, 'a');
    // A cut that would split a character backs off to its start.
    const std::string euros = std::string(4090, 'e') + "\u20ac\u20ac\u20ac";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string command;
        runs::RunOrigin origin;
        bool truncated;
    };
    const Case cases[] = {
        {"small", {"install", "10.0.0.1"}, "./service.sh install 10.0.0.1", {}, false},
        {"one huge word", {"install", mib}, "cmd", {}, true},
        {"many words", std::vector<std::string>(5000, "w"), "cmd", {}, true},
        {"huge command line", {"status"}, mib, {}, true},
        {"a cut inside a character", {euros}, euros, {}, true},
        {"huge action and addresses", {"x"}, "cmd", {"/installer", mib, mib, mib}, true},
    };
    std::vector<std::string> ids;
    {
        runs::Journal store(dir_, daemonLog);
        store.Load();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto run = store.Begin("sync", c.origin, c.words, c.command);
            store.End(*run, exited(0));
            ids.push_back(run->Record().id);
        }
    }
    runs::Journal again(dir_, daemonLog);
    again.Load();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto r = again.Get(ids[i]);
        ASSERT_TRUE(r);
        const std::string json = r->Json();
        EXPECT_LE(json.size(), runs::kMaxRecordJsonBytes);
        const auto j = nlohmann::json::parse(json);
        std::uint64_t whole = 0;
        for (const auto& w : c.words) whole += w.size();
        EXPECT_EQ(j["words_bytes"], whole);
        EXPECT_EQ(j["command_bytes"], c.command.size());
        EXPECT_EQ(j["truncated"], c.truncated);
        std::size_t kept = 0;
        for (const auto& w : r->words) kept += w.size();
        EXPECT_LE(kept, runs::kMaxRecordWordsBytes);
        EXPECT_LE(r->words.size(), runs::kMaxRecordWords);
        EXPECT_LE(r->command.size(), runs::kMaxRecordCommandBytes);
        for (const std::string* field :
             {&r->origin.action, &r->origin.client, &r->origin.forwardedFor}) {
            EXPECT_LE(field->size(), runs::kMaxRecordFieldBytes);
        }
        if (!c.truncated) {
            EXPECT_EQ(r->words, c.words);
            EXPECT_EQ(r->command, c.command);
        }
        if (c.words.size() == 1 && c.words[0].size() > runs::kMaxRecordWordsBytes) {
            ASSERT_EQ(r->words.size(), 1u);
            EXPECT_TRUE(r->words[0].ends_with(runs::kCutMarker));
            // Whole characters only: no U+FFFD in the JSON where the input had none.
            EXPECT_EQ(json.find("\xef\xbf\xbd"), std::string::npos);
        }
        if (c.command.size() > runs::kMaxRecordCommandBytes) {
            EXPECT_TRUE(r->command.ends_with(runs::kCutMarker));
        }
    }
}

// Runs of the largest records never take the journal past its byte bound (beyond the one line
// that passes it), and the records kept are the newest.
TEST_F(RunStoreFiles, TheJournalStaysWithinItsByteBound) {
    const std::vector<std::string> words{"install", std::string(1 << 20, '\x01')};
    const auto journalBytes = [this] {
        return static_cast<std::uint64_t>(fs::file_size(dir_ / "installer.runs"));
    };
    std::string last;
    std::uint64_t largest = 0;
    {
        runs::Journal store(dir_, daemonLog);
        store.Load();
        for (int i = 0; i < 600; ++i) {
            const auto run = store.Begin("sync", {}, words, std::string(1 << 20, '\x02'));
            store.End(*run, exited(0));
            last = run->Record().id;
            largest = std::max(largest, journalBytes());
        }
    }
    EXPECT_LE(largest, runs::kMaxJournalBytes + runs::kMaxRecordJsonBytes);
    runs::Journal again(dir_, daemonLog);
    again.Load();
    const auto newest = again.List(1, "", "");
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].id, last);
    EXPECT_EQ(newest[0].state, "succeeded");
}

// A journal written before the bounds existed, far over them, loads its newest records and is
// compacted at once; a line over a record's bound is skipped.
TEST_F(RunStoreFiles, AJournalOverItsBoundIsCompactedWhenLoaded) {
    {
        std::ofstream journal(dir_ / "installer.runs");
        const std::string huge(20 << 20, 'h');
        journal
            << R"({"id":"0000000000000001","kind":"sync","started_at":"2024-01-01T00:00:00.000Z","state":"succeeded","words":[")"
            << huge << "\"]}\n";
        journal
            << R"({"id":"0000000000000002","kind":"sync","started_at":"2024-01-01T00:00:00.000Z","state":"succeeded","words":["status"]})"
            << "\n";
    }
    runs::Journal store(dir_, daemonLog);
    store.Load();
    EXPECT_FALSE(store.Get("0000000000000001"));
    EXPECT_TRUE(store.Get("0000000000000002"));
    EXPECT_LE(fs::file_size(dir_ / "installer.runs"), runs::kMaxJournalBytes);
}

// Ids are exactly 16 lower-case hex digits: others (a path among them) are skipped as torn lines
// are, and the highest id there is cannot make the next one wrap to zero.
TEST_F(RunStoreFiles, JournalIdsAreCheckedAndTheTopIdDoesNotWrap) {
    const std::string ids[] = {"ffffffffffffffff",  "../../../etc/pas", "ABCDEF0123456789", "12345",
                               "0123456789abcdef0", "0123456789abcde/"};
    {
        std::ofstream journal(dir_ / "installer.runs");
        for (const auto& id : ids) {
            journal << nlohmann::json{{"id", id},
                                      {"kind", "sync"},
                                      {"started_at", "2024-01-01T00:00:00.000Z"},
                                      {"state", "succeeded"}}
                           .dump()
                    << "\n";
        }
    }
    runs::Journal store(dir_, daemonLog);
    store.Load();
    const auto listed = store.List(runs::kKeptRecords, "", "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "ffffffffffffffff");
    std::set<std::string> fresh;
    for (int i = 0; i < 3; ++i) {
        const auto run = store.Begin("sync", {}, {"status"}, "./service.sh status");
        const std::string id = run->Record().id;
        EXPECT_TRUE(runs::ValidRunId(id)) << id;
        EXPECT_NE(id, "0000000000000000");
        EXPECT_NE(id, "ffffffffffffffff");
        fresh.insert(id);
        store.End(*run, exited(0));
    }
    EXPECT_EQ(fresh.size(), 3u);
    // Each of the new ones is later than any a clock at this time could have made before.
    for (const auto& id : fresh) EXPECT_GT(id, "0000000000000000");
}

// The list's JSON, and a record's alone, is each record's own encoding as it is now: it follows a
// run from its start through its output, its keeper and its end to the loss of its output, selects
// what List selects, and so does a journal loaded afresh.
TEST_F(RunStoreFiles, ListedJsonFollowsEachChangeOfARecord) {
    struct Query {
        std::size_t limit;
        bool beforeFirst;  // only the records older than the run followed
        std::string action;
    };
    const Query queries[] = {
        {runs::kKeptRecords, false, ""},
        {2, false, "status"},
        {runs::kKeptRecords, true, ""},
        {3, false, "downloadImage"},
    };
    runs::Journal store(dir_, daemonLog);
    store.Load();
    for (int i = 0; i < 3; ++i) {
        store.End(*store.Begin("sync", {"/installer", "status", "127.0.0.1:1", ""}, {"status"},
                               "./service.sh status"),
                  exited(0));
    }
    const auto run = store.Begin("background", {"/installer", "downloadImage", "127.0.0.1:2", ""},
                                 {"downloadImage"}, "./service.sh downloadImage");
    const std::string id = run->Record().id;
    // What the list says of the run followed, after checking every query against List.
    const auto listed = [&] {
        for (const auto& q : queries) {
            SCOPED_TRACE(std::to_string(q.limit) + (q.beforeFirst ? " before " : " ") + q.action);
            const std::string before = q.beforeFirst ? id : "";
            const auto json = store.ListJson(q.limit, before, q.action);
            const auto records = store.List(q.limit, before, q.action);
            EXPECT_EQ(json.size(), records.size());
            for (std::size_t i = 0; i < std::min(json.size(), records.size()); ++i) {
                EXPECT_EQ(*json[i], records[i].Json());
            }
        }
        const auto json = store.ListJson(1, "", "");
        EXPECT_EQ(*json.at(0), store.Get(id)->Json());
        EXPECT_EQ(*store.GetJson(id), *json.at(0));
        return *json.at(0);
    };
    EXPECT_NE(listed().find(R"("state":"running")"), std::string::npos);
    run->CountOutput("one\ntwo\n");
    const std::string counted = listed();
    EXPECT_NE(counted.find(R"("lines":2)"), std::string::npos) << counted;
    EXPECT_NE(counted.find(R"("bytes":8)"), std::string::npos) << counted;
    store.SetKeeper(*run, 4242);
    EXPECT_NE(listed().find(R"("keeper_pid":4242)"), std::string::npos) << listed();
    store.End(*run, exited(3));
    const std::string ended = listed();
    EXPECT_NE(ended.find(R"("state":"failed")"), std::string::npos) << ended;
    EXPECT_NE(ended.find(R"("exit_code":3)"), std::string::npos) << ended;
    EXPECT_NE(ended.find(R"("output_kept":true)"), std::string::npos) << ended;

    // Enough newer runs that its output is no longer kept.
    for (std::size_t i = 0; i < runs::kKeptOutputs; ++i) {
        store.End(*store.Begin("sync", {}, {"status"}, "./service.sh status"), exited(0));
    }
    const auto followed = store.ListJson(1, "", "downloadImage");
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_NE(followed[0]->find(R"("output_kept":false)"), std::string::npos) << *followed[0];
    EXPECT_EQ(*followed[0], store.Get(id)->Json());
    EXPECT_EQ(*store.GetJson(id), *followed[0]);
    EXPECT_EQ(store.GetJson("0123456789abcdef"), nullptr);

    runs::Journal again(dir_, daemonLog);
    again.Load();
    const auto loaded = again.ListJson(runs::kKeptRecords, "", "");
    const auto records = again.List(runs::kKeptRecords, "", "");
    ASSERT_EQ(loaded.size(), records.size());
    EXPECT_EQ(loaded.size(), runs::kKeptOutputs + 4);
    for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_EQ(*loaded[i], records[i].Json());
}

// Operators who cancel the same run at once each get the cancel noted: none is told it could
// not be, and the note holds one of them whole.
TEST_F(RunStoreFiles, CancelsOfOneRunAtOnceAreAllNoted) {
    runs::Journal store(dir_, daemonLog);
    store.Load();
    const auto run = store.Begin("background", {}, {"downloadImage"}, "./service.sh downloadImage");
    const std::string id = run->Record().id;
    for (int round = 0; round < 50; ++round) {
        std::vector<std::thread> cancels;
        std::atomic<int> refused = 0;
        for (int i = 0; i < 8; ++i) {
            cancels.emplace_back([&, i] {
                if (!store.NoteCancel(id, "127.0.0.1:" + std::to_string(40000 + i))) ++refused;
            });
        }
        for (auto& t : cancels) t.join();
        ASSERT_EQ(refused.load(), 0) << "round " << round;
    }
    std::ifstream note(dir_ / "installer.runs.d" / (id + ".cancel"));
    const std::string text((std::istreambuf_iterator<char>(note)), {});
    EXPECT_TRUE(text.starts_with("127.0.0.1:400") && text.size() == 15) << text;
    store.End(*run, exited(0));
}

}  // namespace
