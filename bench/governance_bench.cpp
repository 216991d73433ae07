// Governance operations in the engine, with Google Benchmark:
//   PolicyCheck                  check_policy with every rule kind given its input
//   EligibleScan/10000           list_eligible_prospective over 10,000 open intentions, a context that
//                                only 1 in 100 matches, so every intention is examined
//   EligibleAll/10000            the same with all 10,000 eligible and listed (limit 10000)
//   CognitiveContext/10000       assemble_executive_context then assess_metamemory, 10,000 memories
//   PendingAdaptations/10000     list_pending_adaptations with 10,000 open proposals
//   PendingHypotheses/10000      list_pending_hypotheses with 10,000 open hypotheses
// Each reports p50 and p90 of its calls. Stores are built once per run in a temporary directory;
// the allocator keeps freed memory as the server process does (core/heap_tuning.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/heap_tuning.h"
#include "core/json.h"
#include "engine/ids_and_clock.h"
#include "engine/ondrel_db.h"
#include "bench_support.h"

namespace {

using velk::List;
using velk::Object;
using velk::OndrelDB;
using velk::Value;

// The row count every fill writes; it is also the argument each store-backed benchmark shows, the
// limit that EligibleAll passes, and the exact list size that the pending benchmarks require.
constexpr int kItems = 10000;

// One store per name, built on first use and kept for the run.
OndrelDB& store(const std::string& name, void (*fill)(OndrelDB&)) {
  // Static, so each store outlives the calls Google Benchmark makes to a benchmark function while
  // it settles the iteration count: a store's fill runs once per process and is never timed.
  static std::map<std::string, std::unique_ptr<OndrelDB>> stores;
  // operator[] inserts a null pointer for a new name, which marks the store as not yet built; a
  // second benchmark using the same name gets the first one's store and never runs its own fill.
  auto& db = stores[name];
  if (!db) {
    db = std::make_unique<OndrelDB>(velk::bench::scratch_root() + "/" + name);
    fill(*db);
  }
  return *db;
}

// Words drawn from a small vocabulary, common ones more often.
std::string sentence(std::mt19937& rng, int words) {
  static const char* kWords[] = {"deploy", "service", "latency", "cache",  "billing", "schema", "rollout",
                                 "queue",  "index",   "backup",  "tenant", "metrics", "alert",  "review",
                                 "budget", "release", "incident", "token", "search",  "vector"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    // Squaring u skews the index toward the front of the list: the chance of an index below k is
    // sqrt(k/20). With u = 0.5 the index is 5, so the first five words take half of all draws.
    // Because u < 1, the index stays within 0..19.
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    out += (i ? " " : "") + std::string(kWords[static_cast<size_t>(20 * u * u)]);
  }
  return out;
}

// A tagged intention asks for the context tag "rare". Every other intention asks for "topic" plus
// i mod 100, so the untagged ones fall into 100 topics of up to 100 each.
std::string intention(int i, bool tagged) {
  return velk::to_json(Object{
      {"description", "follow up " + std::to_string(i)},
      {"action", Object{{"tool", "notify"}, {"channel", "ops"}}},
      {"cue", Object{{"not_before", Value()},
                     {"expires_at", Value()},
                     {"all_context_tags", List{}},
                     {"any_context_tags", tagged ? List{"rare"} : List{"topic" + std::to_string(i % 100)}}}}});
}

void fill_intentions(OndrelDB& db) {
  // Only multiples of 100 are tagged, so exactly 100 of the 10,000 intentions ask for "rare";
  // those lose their topic tag, which leaves topic0 with none.
  for (int i = 0; i < kItems; ++i)
    db.call("register_prospective", {}, {{"tenant_id", "t"}, {"intention_json", intention(i, i % 100 == 0)}});
}

void fill_open_intentions(OndrelDB& db) {
  for (int i = 0; i < kItems; ++i)
    db.call("register_prospective", {}, {{"tenant_id", "t"}, {"intention_json", intention(i, false)}});
}

void fill_memories(OndrelDB& db) {
  // A fixed seed gives the same 25-word memories on every run, spread evenly over 20 area tags of
  // 500 each.
  std::mt19937 rng(11);
  for (int i = 0; i < kItems; ++i)
    db.call("write", {}, {{"tenant_id", "t"}, {"payload", velk::to_json(Object{{"content", sentence(rng, 25)}})},
                          {"tags", List{"area" + std::to_string(i % 20)}}});
}

void fill_proposals(OndrelDB& db) {
  for (int i = 0; i < kItems; ++i)
    db.call("propose_adaptation", {},
            {{"tenant_id", "t"}, {"proposal_json", "{\"kind\": \"recall_weights\", \"n\": " + std::to_string(i) + "}"},
             {"confidence", 0.5}});
}

void fill_hypotheses(OndrelDB& db) {
  // The deadlines start one day (86,400,000 ms) past the wall clock at fill time, and each later
  // hypothesis's deadline is 65,536 packed units beyond the one before. This keeps them distinct
  // and increasing, and none falls due during a run.
  const int64_t later = velk::hlc_pack(velk::wall_clock_ms() + 86400000, 0);
  for (int i = 0; i < kItems; ++i)
    db.call("write_hypothesis", {},
            {{"tenant_id", "t"}, {"prediction", "prediction " + std::to_string(i)},
             {"resolution_deadline_packed", later + i * 65536}, {"confidence", 0.5}});
}

// Times each call of `fn`, reports p50 and p90 in `unit` (1e3: ms, 1e6: µs).
template <typename F>
void timed(benchmark::State& state, double unit, const char* suffix, F fn) {
  // One sample per benchmark iteration, in seconds times `unit`. The samples are sorted, and the
  // percentiles are taken by index: with 10 samples, p50 is element 5 and p90 is element 9.
  std::vector<double> samples;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    fn();
    samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * unit);
  }
  std::sort(samples.begin(), samples.end());
  state.counters[std::string("p50_") + suffix] = samples[samples.size() / 2];
  state.counters[std::string("p90_") + suffix] = samples[samples.size() * 9 / 10];
}

void BM_PolicyCheck(benchmark::State& state) {
  // Built with a fill that does nothing, so check_policy runs against an empty store.
  OndrelDB& db = store("policy", [](OndrelDB&) {});
  // The arguments are built once, outside the timed lambda, so only the call itself is timed.
  Object kwargs{{"tenant_id", "t"},
                {"payload_json", "{\"content\": \"place order\"}"},
                {"risk_score", 0.4},
                {"est_cost_cents", 120},
                {"capabilities", List{"network.send", "fs.read"}},
                {"mode", "semi_auto"},
                {"current_regime", "B"},
                {"open_position_count", 3},
                {"kill_switch_signals_json", "{\"daily_loss_pct\": 1.5, \"drawdown_pct\": 4}"},
                {"cumulative_spend_cents", 2000}};
  timed(state, 1e6, "us", [&] { benchmark::DoNotOptimize(db.call("check_policy", {}, kwargs)); });
}
BENCHMARK(BM_PolicyCheck)->Unit(benchmark::kMicrosecond);

void BM_EligibleScan(benchmark::State& state) {
  OndrelDB& db = store("intentions", fill_intentions);
  // The context event is written outside the timed loop, each time the function runs, under a
  // fixed idempotency key. Its tag "rare" matches just the 100 tagged intentions.
  Value context = db.call("write", {}, {{"tenant_id", "t"}, {"payload", "{\"content\": \"ctx\"}"},
                                        {"tags", List{"rare"}}, {"idempotency_key", "context"}});
  size_t listed = 0;
  timed(state, 1e3, "ms", [&] {
    Value reply = db.call("list_eligible_prospective", {},
                          {{"tenant_id", "t"}, {"now_packed", velk::hlc_pack(velk::wall_clock_ms(), 0)},
                           {"context_event_id", context}, {"limit", 100}});
    // Only the last call's count survives, and it is reported as the "listed" counter.
    listed = velk::parse_json(reply.as_str()).get("count")->as_int();
  });
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_EligibleScan)->Arg(kItems)->Unit(benchmark::kMillisecond);

void BM_EligibleAll(benchmark::State& state) {
  OndrelDB& db = store("open-intentions", fill_open_intentions);
  Value context = db.call("write", {}, {{"tenant_id", "t"}, {"payload", "{\"content\": \"ctx\"}"},
                                        {"tags", List{"topic1"}}, {"idempotency_key", "context"}});
  timed(state, 1e3, "ms", [&] {
    benchmark::DoNotOptimize(db.call("list_eligible_prospective", {},
                                     {{"tenant_id", "t"}, {"now_packed", velk::hlc_pack(velk::wall_clock_ms(), 0)},
                                      {"limit", kItems}}));
  });
}
BENCHMARK(BM_EligibleAll)->Arg(kItems)->Unit(benchmark::kMillisecond);

void BM_CognitiveContext(benchmark::State& state) {
  OndrelDB& db = store("memories", fill_memories);
  // The seed is fixed, but the generator persists across iterations, so each call asks a different
  // 4-word query drawn from the same skewed vocabulary as the memories.
  std::mt19937 rng(5);
  timed(state, 1e3, "ms", [&] {
    Value bundle = db.call("assemble_executive_context", {}, {{"query", sentence(rng, 4)}, {"tenant_id", "t"}});
    // The bundle from the first call is passed straight to the second, and both calls fall inside
    // one sample.
    benchmark::DoNotOptimize(db.call("assess_metamemory", {}, {{"bundle_json", bundle}}));
  });
}
BENCHMARK(BM_CognitiveContext)->Arg(kItems)->Unit(benchmark::kMillisecond);

void BM_PendingAdaptations(benchmark::State& state) {
  OndrelDB& db = store("proposals", fill_proposals);
  timed(state, 1e3, "ms", [&] {
    Value rows = db.call("list_pending_adaptations", {}, {{"tenant_id", "t"}});
    // The size check runs inside the timed lambda, so building and measuring the list counts
    // toward each sample; a count other than 10,000 marks the run as failed.
    if (rows.as_list().size() != kItems) state.SkipWithError("not every proposal is pending");
  });
}
BENCHMARK(BM_PendingAdaptations)->Arg(kItems)->Unit(benchmark::kMillisecond);

void BM_PendingHypotheses(benchmark::State& state) {
  OndrelDB& db = store("hypotheses", fill_hypotheses);
  timed(state, 1e3, "ms", [&] {
    Value rows = db.call("list_pending_hypotheses", {}, {{"tenant_id", "t"}});
    // This passes only while every deadline written by fill_hypotheses, a day ahead at fill time,
    // is still in the future.
    if (rows.as_list().size() != kItems) state.SkipWithError("not every hypothesis is pending");
  });
}
BENCHMARK(BM_PendingHypotheses)->Arg(kItems)->Unit(benchmark::kMillisecond);

}  // namespace

// The allocator runs as in the server process.
int main(int argc, char** argv) {
  // Set before any store is built, so both the fills and the timed calls see the server's
  // allocator behaviour.
  velk::keep_freed_heap();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
