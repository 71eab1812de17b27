#include "common/runs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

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
        common::RunStore store(dir_);
        store.Load();
        for (std::size_t i = 0; i < common::kKeptRecords + 150; ++i) {
            const auto run = store.Begin("sync", {}, {"status"}, "./service.sh status");
            std::ofstream(run->OutputPath()) << "line " << i << "\n";
            store.End(*run, exited(0));
            last = run->Record().id;
        }
        EXPECT_EQ(store.List(common::kKeptRecords, "", "").size(), common::kKeptRecords);
    }
    std::size_t outputs = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "installer.runs.d")) {
        outputs += entry.path().extension() == ".out";
    }
    EXPECT_EQ(outputs, common::kKeptOutputs);
    std::size_t lines = 0;
    std::ifstream journal(dir_ / "installer.runs");
    for (std::string line; std::getline(journal, line);) ++lines;
    // Two lines a run, rewritten to one a record once it passes twice the records kept.
    EXPECT_LE(lines, 2 * common::kKeptRecords + 2);

    common::RunStore again(dir_);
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
    common::RunStore store(dir_);
    store.Load();
    const auto run = store.Begin("background", {}, {"startall"}, "./service.sh startall");
    {
        std::ofstream out(run->OutputPath());
        const std::string line(99, 'x');
        for (std::uint64_t written = 0; written < common::kMaxOutputFileBytes + (8 << 20);
             written += 100) {
            out << line << '\n';
        }
        out << "the last line\n";
    }
    store.End(*run, exited(3));
    struct stat st {};
    ASSERT_EQ(::stat(run->OutputPath().c_str(), &st), 0);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), common::kMaxOutputFileBytes);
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
    EXPECT_GT(run->Record().bytes, common::kMaxOutputFileBytes);
}

}  // namespace
