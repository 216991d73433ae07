// What the daemon costs: one small engine call (a point read of one memory)
// made on an engine opened in this process, and the same call through a
// DbProxy to a daemon server over loopback HTTP.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "daemon/daemon_server.h"
#include "daemon/db_proxy.h"
#include "engine/ondrel_db.h"

namespace {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class BenchEngine : public velk::DaemonEngine {
 public:
  explicit BenchEngine(std::shared_ptr<velk::OndrelDB> db) : db_(std::move(db)) {}
  bool has_operation(const std::string& op) override { return db_->has_operation(op); }
  velk::Value call(const std::string& op, const velk::List& a, const velk::Object& k) override {
    return db_->call(op, a, k);
  }

 private:
  std::shared_ptr<velk::OndrelDB> db_;
};

// A store holding one memory, and the arguments that read it back.
struct Fixture {
  ScratchDir dir;
  std::shared_ptr<velk::OndrelDB> db;
  velk::Object read_args;

  Fixture() {
    db = std::make_shared<velk::OndrelDB>(dir / "data", velk::Object{{"durability", "normal"}});
    velk::Value id = db->call("write", {},
                              velk::Object{{"tenant_id", "bench"},
                                           {"payload", R"({"content": "a small memory"})"}});
    read_args = velk::Object{{"event_id", id}, {"tenant_id", "bench"}};
  }
};

void BM_EmbeddedCall(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.db->call("get_scoped", {}, f.read_args));
}

void BM_DaemonCall(benchmark::State& state) {
  Fixture f;
  velk::DaemonOptions options;
  options.idle_sec = 0;
  options.terminate = [] {};
  velk::DaemonServer server(f.dir / "data", std::make_shared<BenchEngine>(f.db), options);
  server.start();
  std::thread serving([&] { server.serve(); });
  velk::DbProxy proxy(server.url(), server.token());
  for (auto _ : state) benchmark::DoNotOptimize(proxy.call("get_scoped", {}, f.read_args));
  server.stop();
  serving.join();
}

BENCHMARK(BM_EmbeddedCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DaemonCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
