#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/text/json.hpp"

namespace {

// About 1 MiB of what a control script prints: mostly ASCII progress lines, some with HTML
// characters, some with non-ASCII text.
std::string scriptOutput() {
    const std::vector<std::string> lines = {
        "2024-05-01 12:00:01 INFO pulling image registry.local/app/server:1.24.3 ... done",
        "Step 3/12 : RUN apt-get install -y curl && rm -rf /var/lib/apt/lists/*",
        "<warning> disk usage at 81% on /var/lib & /opt, consider pruning old images",
        "\u955c\u50cf\u4e0b\u8f7d\u4e2d 45% \u2714 layer 3f2a9c1b8e77: Pull complete",
        "container app-server-1  Up 3 hours (healthy)  0.0.0.0:8080->8080/tcp",
        "\tat com.example.Service.start(Service.java:42) \"main\" thread",
    };
    std::string out;
    for (std::size_t i = 0; out.size() < (1u << 20); ++i) out += lines[i % lines.size()] + '\n';
    out.resize(1u << 20);
    // Keep the last character whole so the input is valid UTF-8 throughout.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0x80)) out.pop_back();
    return out;
}

void BM_AppendJsonString_ScriptOutput(benchmark::State& state) {
    const std::string input = scriptOutput();
    std::string out;
    for (auto _ : state) {
        out.clear();
        platform::AppendJsonString(out, input);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_AppendJsonString_ScriptOutput);

// The same output as a reply carries it: one string per line.
void BM_AppendJsonStringArray_ScriptLines(benchmark::State& state) {
    const std::string input = scriptOutput();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < input.size();) {
        auto end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        lines.emplace_back(input, start, end - start);
        start = end + 1;
    }
    std::string out;
    for (auto _ : state) {
        out.clear();
        platform::AppendJsonStringArray(out, lines);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_AppendJsonStringArray_ScriptLines);

// A point of comparison: a general JSON library's string dump of the same text (it escapes
// less, so it does less work per byte).
void BM_ReferenceLibraryDump_ScriptOutput(benchmark::State& state) {
    const nlohmann::json value = scriptOutput();
    const auto size = value.get_ref<const std::string&>().size();
    for (auto _ : state) {
        std::string out = value.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_ReferenceLibraryDump_ScriptOutput);

}  // namespace
