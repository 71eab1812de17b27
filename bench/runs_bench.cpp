#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "installer/log.hpp"
#include "runs/journal.hpp"

namespace {

const installer::DaemonLog daemonLog;

namespace fs = std::filesystem;

// A journal at its bound: records whose words and command line are at their cap and made of
// control characters, the costliest to parse (six bytes each), appended until one more would
// pass kMaxJournalBytes.
fs::path journalAtItsBound() {
    char templ[] = "/tmp/runs-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return {};
    const fs::path dir = templ;
    std::ofstream journal(dir / "installer.runs");
    const std::string cap(runs::kMaxRecordWordsBytes - runs::kCutMarker.size(), '\x01');
    std::uint64_t bytes = 0;
    for (std::uint64_t n = 1;; ++n) {
        char id[17];
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(n));
        const std::string line =
            nlohmann::json{
                {"id", id},
                {"kind", "sync"},
                {"endpoint", "/firstinstaller"},
                {"action", "install"},
                {"words", {"install", cap.substr(7) + std::string(runs::kCutMarker)}},
                {"words_bytes", 10 << 20},
                {"command", cap + std::string(runs::kCutMarker)},
                {"command_bytes", 10 << 20},
                {"truncated", true},
                {"client", "203.0.113.7:40000"},
                {"started_at", "2024-01-01T00:00:00.000Z"},
                {"ended_at", "2024-01-01T00:00:01.000Z"},
                {"state", "succeeded"},
                {"exit_code", 0},
                {"lines", 2},
                {"bytes", 20},
                {"output_kept", false},
            }
                .dump() +
            "\n";
        if (bytes + line.size() > runs::kMaxJournalBytes) break;
        journal << line;
        bytes += line.size();
    }
    return dir;
}

// What a restart spends on the journal before it listens.
void BM_LoadJournalAtItsBound(benchmark::State& state) {
    const fs::path dir = journalAtItsBound();
    state.counters["journal_bytes"] = static_cast<double>(fs::file_size(dir / "installer.runs"));
    for (auto _ : state) {
        runs::Journal store(dir, daemonLog);
        store.Load();
        benchmark::DoNotOptimize(store.List(1, "", ""));
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_LoadJournalAtItsBound)->Unit(benchmark::kMillisecond);

}  // namespace
