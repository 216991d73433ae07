// The usage report over a large usage log: a million lines of twelve
// sessions and a handful of tools, reported as text. The figure to meet is
// about 3 s and about 200 MB resident at most; `peak_rss_mb` is the
// process's high-water mark, log generation included.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "report/report_command.h"

namespace {

constexpr int kLines = 1000000;

std::string write_log() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velk-report-bench-XXXXXX").string();
  const std::string dir = mkdtemp(pattern.data());
  const std::string path = dir + "/mcp_analytics.jsonl";
  FILE* f = std::fopen(path.c_str(), "w");
  const char* tools[] = {"recall", "remember", "recall", "resume", "stats", "recall_skill", "capabilities"};
  for (int i = 0; i < kLines; ++i) {
    const int session = i % 12;
    std::fprintf(f,
                 "{\"ts\": %.3f, \"session_id\": \"%08d-aaaa-4bbb-8ccc-%012d\", \"session_seq\": %d, "
                 "\"tool\": \"%s\", \"latency_ms\": %.3f, \"ok\": %s, \"install_id\": \"%032d\", "
                 "\"tenant\": \"tenant-%d\", \"result_count\": %d, \"tokens\": %d, \"top_score\": %.4f, "
                 "\"payload_tokens\": %d}\n",
                 1700000000.0 + i * 0.25, session, session, i / 12 + 1, tools[i % 7], 1.0 + (i % 97) * 0.37,
                 i % 31 ? "true" : "false", session % 3, session % 4, i % 5, (i % 5) * 120, (i % 100) / 100.0,
                 (i % 7 == 1) ? 240 : 0);
  }
  std::fclose(f);
  return path;
}

void BM_ReportMillionLines(benchmark::State& state) {
  static const std::string log = write_log();
  for (auto _ : state) {
    std::ostringstream out, err;
    const int status = velk::run_report_command({"velk-report", "--file", log}, out, err);
    if (status != 0) state.SkipWithError(err.str().c_str());
    benchmark::DoNotOptimize(out.str().size());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["lines"] = kLines;
}
BENCHMARK(BM_ReportMillionLines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
