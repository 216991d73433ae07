// Engine speed and memory, with Google Benchmark:
//   Write/full and Write/normal  single-threaded writes of 200-byte payloads with two tags
//   Recall/10000 .. /1000000     recall (budget 4000, top_k 20) on stores of that size, exact vectors
//   RecallHnsw/100000            the same with the approximate (hnsw) index
//   Open/100000, /1000000        opening a store whose index files are intact
//   Rss/100000, /1000000         resident memory of a process that opened a store and recalled
// Recall reports p50_ms, p90_ms and p95_ms over its calls. The stores are built once per run, in a
// temporary directory that is removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "engine/ondrel_db.h"

namespace {

using velk::bench::scratch_root;
using velk::bench::TextSource;
using velk::List;
using velk::Object;
using velk::OndrelDB;
using velk::Value;

void write_one(OndrelDB& db, TextSource& text) {
  db.call("write", {},
          {{"tenant_id", "bench"},
           {"scope", "workspace"},
           {"mem_type", "long_term"},
           {"payload", text.payload()},
           {"tags", text.tags()},
           {"caused_by", List{}},
           {"importance_hint", Value()},
           {"actor", "bench"},
           {"idempotency_key", Value()}});
}

// A store of n records, built once per run and then closed, so that its
// index files are saved. With VELK_BENCH_STORES set, stores are kept in that
// directory and reused by later runs, so that builds compare on one store.
const std::string& store_of(size_t n, bool hnsw) {
  static std::map<std::pair<size_t, bool>, std::string> built;
  auto key = std::make_pair(n, hnsw);
  auto it = built.find(key);
  if (it != built.end()) return it->second;
  const char* kept = std::getenv("VELK_BENCH_STORES");
  std::string dir = (kept ? std::string(kept) : scratch_root()) + "/store-" + std::to_string(n) + (hnsw ? "-hnsw" : "");
  std::string complete = dir + "/.complete";
  if (!std::filesystem::exists(complete)) {
    std::filesystem::remove_all(dir);
    {
      OndrelDB db(dir, Object{{"durability", "normal"}, {"hnsw", hnsw}});
      TextSource text(42);
      for (size_t i = 0; i < n; ++i) write_one(db, text);
    }
    std::ofstream{complete};
  }
  return built[key] = dir;
}

void BM_Write(benchmark::State& state, const char* durability) {
  static int run = 0;
  std::string dir = scratch_root() + "/write-" + durability + "-" + std::to_string(run++);
  OndrelDB db(dir, Object{{"durability", durability}});
  TextSource text(1);
  std::vector<std::string> payloads;
  for (int i = 0; i < 4096; ++i) payloads.push_back(text.payload());
  size_t i = 0;
  for (auto _ : state) {
    db.call("write", {},
            {{"tenant_id", "bench"},
             {"payload", payloads[i++ % payloads.size()]},
             {"tags", List{"tag1", "area2"}}});
  }
  state.SetItemsProcessed(state.iterations());
  db.close();
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_Write, full, "full")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write, normal, "normal")->UseRealTime()->Unit(benchmark::kMicrosecond);

void recall_benchmark(benchmark::State& state, bool hnsw) {
  size_t n = static_cast<size_t>(state.range(0));
  OndrelDB db(store_of(n, hnsw), Object{{"hnsw", hnsw}});
  TextSource text(99);
  std::vector<std::string> queries;
  for (int i = 0; i < 512; ++i) queries.push_back(text.query());
  std::vector<double> ms;
  size_t i = 0, returned = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Value r = db.call("recall", {},
                      {{"query", queries[i++ % queries.size()]},
                       {"tenant_id", "bench"},
                       {"budget_tokens", 4000},
                       {"top_k", 20}});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    returned += r.as_list().size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["records"] = static_cast<double>(returned) / static_cast<double>(ms.size());
}

void BM_Recall(benchmark::State& state) { recall_benchmark(state, false); }
void BM_RecallHnsw(benchmark::State& state) { recall_benchmark(state, true); }
BENCHMARK(BM_Recall)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecallHnsw)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  const std::string& dir = store_of(static_cast<size_t>(state.range(0)), false);
  { OndrelDB warm(dir); }  // the page cache holds the files, as after any recent use
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    OndrelDB db(dir);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (db.stats().find("features_rebuilt_at_open")->as_int() != 0)
      state.SkipWithError("indexes were rebuilt");
  }
}
BENCHMARK(BM_Open)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond);

long rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Run as "engine_bench --rss-probe <dir>" in a fresh process: opens the
// store, recalls, and prints its resident memory in kB.
int rss_probe(const std::string& dir) {
  {
    OndrelDB db(dir);
    TextSource text(5);
    for (int i = 0; i < 200; ++i)
      db.call("recall", {}, {{"query", text.query()}, {"tenant_id", "bench"}, {"budget_tokens", 4000}});
    std::printf("%ld\n", rss_kb());
  }
  return 0;
}

std::string self_path;

// Measured in a new process, so that nothing else of this run is counted.
void BM_Rss(benchmark::State& state) {
  const std::string& dir = store_of(static_cast<size_t>(state.range(0)), false);
  for (auto _ : state) {
    std::string command = self_path + " --rss-probe " + dir;
    FILE* probe = popen(command.c_str(), "r");
    long kb = -1;
    if (!probe || std::fscanf(probe, "%ld", &kb) != 1) state.SkipWithError("the probe did not answer");
    if (probe) pclose(probe);
    state.counters["rss_mb"] = static_cast<double>(kb) / 1024.0;
  }
}
BENCHMARK(BM_Rss)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--rss-probe") return rss_probe(argv[2]);
  self_path = std::filesystem::canonical("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
