// Speed of the skill, summary and store-info operations, with Google Benchmark:
//   Stats/100000          stats() on a store of 100k memories and 1,000 skills
//   Introspect/100000     introspect(tenant) on the same store
//   RecallSkills/100000   recall_skills among its 1,000 skills (budget 2000)
//   DetectSkills/10000    detect_skills over 10k records in the window, some of them repeated work
//   Summarize/100000      summarize of 100k records (additive overlay), on a fresh copy each time
// The per-call benchmarks report p50_ms and p90_ms. Stores are built once per run in a temporary
// directory removed at exit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>

#include "bench_support.h"
#include "engine/ondrel_db.h"

namespace {

using velk::List;
using velk::Object;
using velk::OndrelDB;
using velk::Value;
using velk::bench::scratch_root;
using velk::bench::TextSource;

constexpr size_t kSkills = 1000;

void write(OndrelDB& db, const std::string& payload, List tags, const char* mem_type = "long_term") {
  db.call("write", {}, {{"tenant_id", "bench"}, {"mem_type", mem_type}, {"payload", payload}, {"tags", tags}});
}

// n memories with 1,000 skills spread among them; built once, then closed.
const std::string& store_of(size_t n) {
  static std::map<size_t, std::string> built;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  std::string dir = scratch_root() + "/insight-" + std::to_string(n);
  {
    OndrelDB db(dir);
    TextSource text(42);
    for (size_t i = 0; i < n; ++i) {
      write(db, text.payload(), text.tags());
      if (i % (n / kSkills) == 0) {
        Object skill{{"name", "skill-" + std::to_string(i)}, {"description", text.query() + " " + text.query()}};
        write(db, velk::to_json(Object{{"skill", skill}}), List{"skill"}, "artifact");
      }
    }
  }
  return built[n] = dir;
}

// Runs `op` once per iteration and reports the median and 90th percentile.
void per_call(benchmark::State& state, const std::function<void(size_t)>& op) {
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    op(i++);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void BM_Stats(benchmark::State& state) {
  OndrelDB db(store_of(static_cast<size_t>(state.range(0))));
  per_call(state, [&](size_t) { benchmark::DoNotOptimize(db.call("stats")); });
}
BENCHMARK(BM_Stats)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Introspect(benchmark::State& state) {
  OndrelDB db(store_of(static_cast<size_t>(state.range(0))));
  per_call(state, [&](size_t) { benchmark::DoNotOptimize(db.call("introspect", {"bench"})); });
}
BENCHMARK(BM_Introspect)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RecallSkills(benchmark::State& state) {
  OndrelDB db(store_of(static_cast<size_t>(state.range(0))));
  TextSource text(99);
  std::vector<std::string> queries;
  for (int i = 0; i < 512; ++i) queries.push_back(text.query());
  size_t returned = 0, calls = 0;
  per_call(state, [&](size_t i) {
    Value r = db.call("recall_skills", {},
                      {{"query", queries[i % queries.size()]}, {"tenant_id", "bench"}, {"budget_tokens", 2000}});
    returned += r.as_list().size();
    ++calls;
  });
  state.counters["skills"] = static_cast<double>(returned) / static_cast<double>(calls);
}
BENCHMARK(BM_RecallSkills)->Arg(100000)->Unit(benchmark::kMillisecond);

// n records written just now: 2% of them are repeats of 20 tasks (a few
// words changed), the rest ordinary memories.
void BM_DetectSkills(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string dir = scratch_root() + "/detect-" + std::to_string(n);
  OndrelDB db(dir);
  TextSource text(7);
  std::vector<std::string> tasks;
  for (int t = 0; t < 20; ++t) tasks.push_back(text.query() + " " + text.query() + " " + text.query());
  for (size_t i = 0; i < n; ++i) {
    if (i % 50 == 0)
      write(db, velk::to_json(Object{{"content", tasks[(i / 50) % tasks.size()] + " " + text.word()}}), List{});
    else
      write(db, text.payload(), text.tags());
  }
  size_t found = 0;
  per_call(state, [&](size_t) {
    found = db.call("detect_skills", {"bench"}, {{"hours", 1}}).as_list().size();
  });
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_DetectSkills)->Arg(10000)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Summarize(benchmark::State& state) {
  const std::string& source = store_of(static_cast<size_t>(state.range(0)));
  int copy = 0;
  int64_t summarized = 0;
  for (auto _ : state) {
    std::string dir = scratch_root() + "/summarize-" + std::to_string(copy++);
    std::filesystem::copy(source, dir, std::filesystem::copy_options::recursive);
    OndrelDB db(dir);
    auto start = std::chrono::steady_clock::now();
    Value r = db.call("summarize", {"bench"}, {{"bucket_hours", 1}, {"summarize_after_hours", -1}});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    summarized = r.get("records_summarized")->as_int();
  }
  state.counters["records_summarized"] = static_cast<double>(summarized);
}
BENCHMARK(BM_Summarize)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
