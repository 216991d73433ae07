// What the landscape and analytics tools cost, with Google Benchmark:
//   Landscape/100000  the landscape tool's page (engine stats and introspection, a 100,000-line usage
//                     log, render, write) for a tenant of 100,000 memories, on the embedded engine
//   Analytics/100000  the analytics tool's report in a process that recorded 100,000 calls, with one
//                     more call recorded (untimed) before each report
//   AnalyticsFirst/100000  the first such report, which sorts all 100,000 latencies once
// The store and the log are built once per run in a temporary directory removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "analytics/mcp_analytics.h"
#include "bench_support.h"
#include "core/json.h"
#include "core/signature.h"
#include "engine/ondrel_db.h"
#include "landscape/landscape.h"
#include "toolcore/families.h"
#include "toolcore/runtime.h"

namespace {

using velk::List;
using velk::Object;
using velk::Value;

using velk::bench::scratch_root;

const char* const kTools[] = {"recall", "remember", "resume", "search", "get_memory", "list_recent",
                              "recall_skill", "save_skill", "stats", "introspect", "forget", "supersede"};

// A data directory holding a store of n memories in one tenant (70 distinct
// tags, causal chains of ten) and a usage log of n lines.
const std::string& landscape_dir(size_t n) {
  static std::string dir;
  if (!dir.empty()) return dir;
  dir = scratch_root() + "/data";
  {
    velk::OndrelDB db(dir, Object{{"durability", "normal"}});
    velk::bench::TextSource text(42);
    Value parent;
    for (size_t i = 0; i < n; ++i) {
      parent = db.call("write", {},
                       {{"tenant_id", "bench"},
                        {"payload", text.payload()},
                        {"tags", text.tags()},
                        {"caused_by", i % 10 ? List{parent} : List{}}});
    }
  }
  std::ofstream log(dir + "/mcp_analytics.jsonl");
  for (size_t i = 0; i < n; ++i)
    log << "{\"ts\": 1765000000.5, \"session_id\": \"0f1e2d3c-4b5a-4968-8776-655443322110\", \"session_seq\": "
        << i + 1 << ", \"tool\": \"" << kTools[i % std::size(kTools)]
        << "\", \"latency_ms\": 1.25, \"ok\": true, \"install_id\": \"0123456789abcdef0123456789abcdef\", "
           "\"tenant\": \"bench\", \"result_count\": 3, \"tokens\": 120, \"top_score\": 0.8, \"payload_tokens\": 0}\n";
  return dir;
}

void BM_Landscape(benchmark::State& state) {
  const std::string& dir = landscape_dir(static_cast<size_t>(state.range(0)));
  velk::OndrelDB db(dir);
  for (auto _ : state) benchmark::DoNotOptimize(velk::generate(db, dir, "bench"));
}
BENCHMARK(BM_Landscape)->Arg(100000)->Unit(benchmark::kMillisecond);

// The process's collector behind the runtime, as in the server.
class Collector : public velk::Collector {
 public:
  explicit Collector(const std::string& log_path) : analytics(log_path, 3600.0) {}
  void record_call(const std::string& tool, double latency_ms, bool success, const Value& meta) override {
    analytics.record_call(tool, latency_ms, success, meta);
  }
  void set_depth_provider(std::function<Value()> provider) override {
    analytics.set_depth_provider(std::move(provider));
  }
  Value snapshot() override { return analytics.snapshot(); }
  velk::TelemetryState telemetry_state() const override { return velk::TelemetryState::NoEndpoint; }
  velk::McpAnalytics analytics;
};

void record_one(velk::Collector& collector, std::mt19937& rng, size_t i) {
  const std::string tool = kTools[i % std::size(kTools)];
  const double latency = 0.2 + static_cast<double>(rng() % 10000) / 100.0;
  collector.record_call(tool, latency, rng() % 50 != 0,
                        Object{{"tenant", "bench"}, {"result_count", static_cast<int64_t>(rng() % 8)},
                               {"tokens", static_cast<int64_t>(rng() % 900)}, {"top_score", 0.5},
                               {"payload_tokens", 40}});
}

// The runtime and its analytics tool over a collector of n recorded calls.
struct AnalyticsProcess {
  explicit AnalyticsProcess(size_t n) : rt(parts()) {
    for (size_t i = 0; i < n; ++i) record_one(*collector, rng, i);
    for (velk::ToolSpec& tool : velk::analytics_tools(rt))
      if (tool.name == "analytics") analytics = tool;
  }
  velk::RuntimeParts parts() {
    // The collector's install id stays in the scratch directory, not in ~/.velk.
    setenv("VELK_INSTALL_ID_FILE", (scratch_root() + "/install_id").c_str(), 1);
    velk::RuntimeParts p;
    p.env.get = [](const std::string& name) -> std::optional<std::string> {
      if (name == "VELK_DATA_DIR") return scratch_root() + "/analytics";
      return std::nullopt;
    };
    p.env.home = scratch_root();
    p.make_collector = [this](const std::string& log_path) {
      return collector = std::make_shared<Collector>(log_path);
    };
    p.diagnose = [](const std::string&) {};
    return p;
  }
  std::string report() { return *analytics.run(velk::bind(analytics.signature, {}, {})); }

  std::shared_ptr<Collector> collector;
  velk::Runtime rt;
  std::mt19937 rng{7};
  velk::ToolSpec analytics;
};

void BM_Analytics(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  AnalyticsProcess process(n);
  size_t i = n;
  for (auto _ : state) {
    state.PauseTiming();
    record_one(*process.collector, process.rng, i++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(process.report());
  }
}
BENCHMARK(BM_Analytics)->Arg(100000)->Unit(benchmark::kMillisecond);

// The first report of such a process, which sorts every latency once.
void BM_AnalyticsFirst(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto process = std::make_unique<AnalyticsProcess>(static_cast<size_t>(state.range(0)));
    state.ResumeTiming();
    benchmark::DoNotOptimize(process->report());
    state.PauseTiming();
    process.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AnalyticsFirst)->Arg(100000)->Iterations(5)->Unit(benchmark::kMillisecond);


}  // namespace

BENCHMARK_MAIN();
