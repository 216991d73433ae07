// Lineage and maintenance speed on one tenant of 100,000 memories, each
// caused by one of the few memories before it (a causal forest), with
// Google Benchmark:
//   ChainCheck      recall_consistency_check over the whole tenant
//   Export          export (both formats) into a directory holding an earlier export
//   Import          import of that export into an empty store
//   GcDryRun        gc_sweep with dry_run true
//   Snapshot        create_snapshot
//   Rollback/10000  rollback_to_snapshot over 10,000 records written after the snapshot
//   TraceBackward   the trace_cause tool, backward, depth 5
//   LoadCycle       the load_cycle tool, depth 10
//   LongChainTrace  the trace_cause tool over a chain of 100,000 steps (its own tenant), whole
//   LongChainExport export of that chain: one lineage file
// The store is built once per run in a temporary directory removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/ondrel_db.h"
#include "toolcore/families.h"
#include "toolcore/runtime.h"
#include "bench_support.h"

namespace {

using velk::List;
using velk::Object;
using velk::OndrelDB;
using velk::Value;

constexpr size_t kMemories = 100000;

std::string write(OndrelDB& db, int i, const List& caused_by, double importance,
                  const std::string& tenant = "bench") {
  return db.call("write", {},
                 {{"tenant_id", tenant},
                  {"payload", velk::to_json(Object{{"content", "memory number " + std::to_string(i) +
                                                                   " about the release, the build and the tests"}})},
                  {"tags", List{"tag" + std::to_string(i % 50)}},
                  {"caused_by", caused_by},
                  {"importance_hint", importance}})
      .as_str();
}

// The one shared store, open for the whole run.
OndrelDB& store() {
  static std::unique_ptr<OndrelDB> db = [] {
    auto opened = std::make_unique<OndrelDB>(velk::bench::scratch_root() + "/store");
    std::mt19937 rng(42);
    std::vector<std::string> ids;
    ids.reserve(kMemories);
    for (size_t i = 0; i < kMemories; ++i) {
      List caused_by;
      if (i > 0 && rng() % 10 != 0) caused_by.push_back(ids[ids.size() - 1 - rng() % std::min<size_t>(ids.size(), 8)]);
      ids.push_back(write(*opened, static_cast<int>(i), caused_by, (rng() % 10) / 10.0));
    }
    return opened;
  }();
  return *db;
}

// A few event ids deep in the store, for the walks.
const std::vector<std::string>& sample_ids() {
  static std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    const Value recent = store().call("query", {"bench"}, Object{{"limit", 2000}});
    for (const Value& r : recent.as_list())
      out.push_back(r.get("event_id")->as_str());
    return out;
  }();
  return ids;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ChainCheck(benchmark::State& state) {
  OndrelDB& db = store();
  for (auto _ : state) {
    Value r = db.call("recall_consistency_check", {"bench", Value()});
    if (!r.get("intact")->as_bool()) state.SkipWithError("chain broken");
  }
}
BENCHMARK(BM_ChainCheck)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::string& export_dir() {
  static std::string dir = [] {
    std::string d = velk::bench::scratch_root() + "/export";
    store().call("export", {d, "bench"});
    return d;
  }();
  return dir;
}

void BM_Export(benchmark::State& state) {
  OndrelDB& db = store();
  export_dir();
  for (auto _ : state) db.call("export", {export_dir(), "bench"});
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Import(benchmark::State& state) {
  static int run = 0;
  export_dir();
  for (auto _ : state) {
    OndrelDB target(velk::bench::scratch_root() + "/import-" + std::to_string(run++));
    auto start = std::chrono::steady_clock::now();
    Value r = target.call("import_memory", {export_dir()});
    state.SetIterationTime(seconds_since(start));
    if (velk::parse_json(r.as_str()).get("imported")->as_int() != static_cast<int64_t>(kMemories))
      state.SkipWithError("not every memory was imported");
  }
}
BENCHMARK(BM_Import)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GcDryRun(benchmark::State& state) {
  OndrelDB& db = store();
  for (auto _ : state) db.call("gc_sweep", {"bench"}, Object{{"dry_run", true}});
}
BENCHMARK(BM_GcDryRun)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Snapshot(benchmark::State& state) {
  OndrelDB& db = store();
  for (auto _ : state) db.call("create_snapshot", {"bench", "bench snapshot", Value()});
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_Rollback(benchmark::State& state) {
  OndrelDB& db = store();
  for (auto _ : state) {
    std::string id = db.call("create_snapshot", {"bench", "before", Value()}).as_str();
    for (int64_t i = 0; i < state.range(0); ++i) write(db, static_cast<int>(i), {}, 0.5);
    auto start = std::chrono::steady_clock::now();
    Value n = db.call("rollback_to_snapshot", {id, "bench"});
    state.SetIterationTime(seconds_since(start));
    if (n.as_int() != state.range(0)) state.SkipWithError("wrong number rolled back");
  }
}
BENCHMARK(BM_Rollback)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The tools as a host calls them, on a runtime whose store is the shared one.
velk::Runtime& runtime() {
  static velk::Runtime rt(velk::RuntimeParts{
      velk::Environment{[](const std::string& name) -> std::optional<std::string> {
                          if (name == "VELK_MODE") return "embedded";
                          if (name == "VELK_TENANT_ID") return "bench";
                          if (name == "VELK_DATA_DIR") return velk::bench::scratch_root() + "/store";
                          return std::nullopt;
                        },
                        velk::bench::scratch_root(), velk::bench::scratch_root()},
      [](const std::string&) { return std::make_shared<velk::bench::QuietCollector>(); },
      {},
      [](const std::string&, const Object&) {
        return std::shared_ptr<velk::StoreHandle>(&store(), [](velk::StoreHandle*) {});
      },
      [](const std::string&) {},
  });
  return rt;
}

void tool_benchmark(benchmark::State& state, std::vector<velk::ToolSpec> family, const std::string& name,
                    const std::function<Object(const std::string&)>& args) {
  const velk::ToolSpec* tool = nullptr;
  for (const velk::ToolSpec& t : family)
    if (t.name == name) tool = &t;
  size_t i = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    velk::BoundArgs bound = velk::bind(tool->signature, {}, args(sample_ids()[i++ % sample_ids().size()]));
    auto start = std::chrono::steady_clock::now();
    tool->run(bound);
    ms.push_back(seconds_since(start) * 1000.0);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
}

void BM_TraceBackward(benchmark::State& state) {
  tool_benchmark(state, velk::trace_tools(runtime()), "trace_cause",
                 [](const std::string& id) { return Object{{"event_id", id}, {"max_depth", 5}}; });
}
BENCHMARK(BM_TraceBackward)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_LoadCycle(benchmark::State& state) {
  tool_benchmark(state, velk::chain_tools(runtime()), "load_cycle",
                 [](const std::string& id) { return Object{{"root_event_id", id}, {"max_depth", 10}}; });
}
BENCHMARK(BM_LoadCycle)->Unit(benchmark::kMillisecond)->Iterations(500);

// A chain as an agent builds it, each step caused by the one before, in a
// tenant of its own; the newest step's id.
constexpr int kChainSteps = 100000;
const std::string& chain_end() {
  static std::string newest = [] {
    std::string id;
    for (int i = 0; i < kChainSteps; ++i) id = write(store(), i, id.empty() ? List{} : List{id}, 0.5, "chain");
    return id;
  }();
  return newest;
}

void BM_LongChainTrace(benchmark::State& state) {
  chain_end();
  const velk::ToolSpec tool = velk::trace_tools(runtime()).front();
  for (auto _ : state) {
    std::optional<std::string> reply = tool.run(velk::bind(
        tool.signature, {}, Object{{"event_id", chain_end()}, {"max_depth", kChainSteps}, {"tenant_id", "chain"}}));
    state.counters["reply_MB"] = reply->size() / 1e6;
  }
}
BENCHMARK(BM_LongChainTrace)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LongChainExport(benchmark::State& state) {
  chain_end();
  const std::string out = velk::bench::scratch_root() + "/chain-export";
  for (auto _ : state) store().call("export", {out, "chain", "markdown"});
  state.counters["lineage_MB"] = std::filesystem::directory_iterator(out + "/lineage")->file_size() / 1e6;
}
BENCHMARK(BM_LongChainExport)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
