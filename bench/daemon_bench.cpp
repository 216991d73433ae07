// What the daemon costs: one small engine call (a point read of one memory)
// made on an engine opened in this process, and the same call through a
// DbProxy to a daemon server over loopback HTTP.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "core/json.h"
#include "daemon/daemon_server.h"
#include "daemon/db_proxy.h"
#include "engine/ondrel_db.h"

namespace {

// A temporary directory created with mkdtemp under the system temp path, removed with everything
// in it when the object is destroyed.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX of the writable buffer in place, and path_ keeps the
    // resulting directory name.
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  // Joins a name under the directory, so dir / "data" gives "<dir>/data".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Adapts an OndrelDB to the DaemonEngine interface the server takes; each override forwards to the
// shared db, so the daemon benchmark reads the same store the embedded ones use.
class BenchEngine : public velk::DaemonEngine {
 public:
  explicit BenchEngine(std::shared_ptr<velk::OndrelDB> db) : db_(std::move(db)) {}
  bool has_operation(const std::string& op) override { return db_->has_operation(op); }
  velk::Value call(const std::string& op, const velk::List& a, const velk::Object& k) override {
    return db_->call(op, a, k);
  }
  std::string run_once(const velk::CallKey& key, const std::function<std::string()>& call) override {
    return db_->run_once(key, call);
  }
  bool store_in_place() override { return db_->files_in_place(); }

 private:
  std::shared_ptr<velk::OndrelDB> db_;
};

// A store holding one memory, and the arguments that read it back.
struct Fixture {
  // Declared before db, so the directory exists before db opens its files under it.
  ScratchDir dir;
  std::shared_ptr<velk::OndrelDB> db;
  velk::Object read_args;

  Fixture() {
    // The write returns the new memory's id, which read_args then carries for get_scoped.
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

// The exactly-once bookkeeping on its own: a read keeps nothing, a write
// keeps its reply in its own transaction.
void BM_EmbeddedCallOnce(benchmark::State& state) {
  Fixture f;
  // Arg(0) measures a read and Arg(1) a write, as registered below.
  const bool write = state.range(0) == 1;
  velk::Object write_args{{"tenant_id", "bench"}, {"payload", R"({"content": "another memory"})"}};
  uint64_t n = 0;
  for (auto _ : state) {
    auto call = [&] {
      return write ? velk::to_json(f.db->call("write", {}, write_args))
                   : velk::to_json(f.db->call("get_scoped", {}, f.read_args));
    };
    // The counter makes every iteration's key distinct ("bench-1", "bench-2", ...), so no call key
    // repeats within a run.
    velk::CallKey key{"bench-" + std::to_string(++n), write ? "write" : "get_scoped", ""};
    benchmark::DoNotOptimize(f.db->run_once(key, call));
  }
}

void BM_EmbeddedWrite(benchmark::State& state) {
  Fixture f;
  velk::Object write_args{{"tenant_id", "bench"}, {"payload", R"({"content": "another memory"})"}};
  for (auto _ : state) benchmark::DoNotOptimize(f.db->call("write", {}, write_args));
}

void BM_DaemonCall(benchmark::State& state) {
  Fixture f;
  velk::DaemonOptions options;
  options.idle_sec = 0;
  // terminate is replaced by a lambda that does nothing, so the server's terminate hook has no
  // effect on this process.
  options.terminate = [] {};
  velk::DaemonServer server(f.dir / "data", std::make_shared<BenchEngine>(f.db), options);
  server.start();
  // serve runs on a second thread while this one drives the proxy; stop comes before join so that
  // thread can return.
  std::thread serving([&] { server.serve(); });
  velk::DbProxy proxy(server.url(), server.token());
  for (auto _ : state) benchmark::DoNotOptimize(proxy.call("get_scoped", {}, f.read_args));
  server.stop();
  serving.join();
}

// Each benchmark runs five repetitions and reports only their aggregates, in microseconds.
BENCHMARK(BM_EmbeddedCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EmbeddedCallOnce)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EmbeddedWrite)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DaemonCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
