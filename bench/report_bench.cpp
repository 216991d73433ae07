// The usage report over a large usage log: a million lines of twelve
// sessions and a handful of tools, reported as text. The figure to meet is
// about 3 s and about 200 MB resident at most; `peak_rss_mb` is the
// process's high-water mark, log generation included.
//
// And a log of many short sessions: what each distinct session id costs the
// report, text and JSON, as `kb_per_session` (the resident growth over a
// one-session log, per session). The figure to meet is under 1 KB for text;
// JSON prints every session, and its output of about 0.6 KB a session is
// held whole before it is written, so under 2 KB there.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "bench_support.h"
#include "report/report_command.h"

namespace {

constexpr int kLines = 1000000;

std::string write_log() {
  const std::string path = velk::bench::scratch_root() + "/million.jsonl";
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

constexpr int kSessions = 200000;

std::string write_sessions_log(int sessions) {
  const std::string path = velk::bench::scratch_root() + "/sessions-" + std::to_string(sessions) + ".jsonl";
  FILE* f = std::fopen(path.c_str(), "w");
  for (int i = 0; i < sessions; ++i) {
    std::fprintf(f,
                 "{\"ts\": %.3f, \"session_id\": \"%08d-aaaa-4bbb-8ccc-%012d\", \"session_seq\": 1, "
                 "\"tool\": \"recall\", \"latency_ms\": 2.5, \"ok\": true, \"install_id\": \"%032d\", "
                 "\"tenant\": \"t\", \"result_count\": 1, \"tokens\": 300, \"top_score\": 0.5, "
                 "\"payload_tokens\": 0}\n",
                 1700000000.0 + i, i, i, i % 50);
  }
  std::fclose(f);
  return path;
}

// The high-water mark in KB of a child that reports `log`.
double child_peak_kb(const std::string& log, const char* format) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::ostringstream out, err;
    _exit(velk::run_report_command({"velk-report", "--format", format, "--file", log}, out, err));
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? static_cast<double>(usage.ru_maxrss) : -1.0;
}

void BM_ReportManySessions(benchmark::State& state, const char* format) {
  static const std::string one = write_sessions_log(1);
  static const std::string many = write_sessions_log(kSessions);
  double base = 0, peak = 0;
  for (auto _ : state) {
    base = child_peak_kb(one, format);
    peak = child_peak_kb(many, format);
  }
  if (base < 0 || peak < 0) state.SkipWithError("the report failed");
  state.counters["kb_per_session"] = (peak - base) / kSessions;
  state.counters["sessions"] = kSessions;
}
BENCHMARK_CAPTURE(BM_ReportManySessions, text, "text")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ReportManySessions, json, "json")->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
