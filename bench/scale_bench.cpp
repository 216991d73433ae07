// How velk's cost grows with the store: for each size, builds a store over
// MCP stdio by running the real velk-mcp-server (one tenant, default
// settings) and prints ingest rate, recall latency, the cost of opening,
// resident memory and disk size, embedded and through the daemon. At the
// largest size it then measures how long each maintenance operation keeps
// writers waiting: one client remembers in a loop while the operation runs,
// and the longest remember is the longest the store lock was held against it.
//
//   scale_bench [--sizes=100000,300000,1000000] [--no-locks]
//
// The sizes may also come from VELK_SCALE_SIZES. `make bench` runs the
// default, a small store; a million takes minutes and is run on purpose.
// The server is build/velk-mcp-server beside this program's folder, or
// VELK_SERVER.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "mcp_child.h"
#include "scale_corpus.h"
#include "scale_figures.h"

namespace velk::bench {
namespace {

constexpr size_t kInFlight = 64;  // ingest requests sent ahead of their replies
constexpr int kRecalls = 1000;
constexpr int kRecallsAfterOpen = 50;

void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) usleep(50000);
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

// Remembers `count` notes, `kInFlight` requests ahead of their replies; one
// in eight is of low importance, so that a sweep has something to collect.
void remember_notes(McpChild& server, ScaleCorpus& corpus, size_t count) {
  std::deque<std::future<std::string>> pending;
  for (size_t i = 0; i < count; ++i) {
    Object args{{"content", corpus.note()}, {"tags", List{corpus.tag()}}};
    if (i % 8 == 7) args.set("importance", 0.2);
    pending.push_back(server.call_async("remember", std::move(args)));
    if (pending.size() >= kInFlight) {
      pending.front().get();
      pending.pop_front();
    }
  }
  for (auto& p : pending) p.get();
}

struct Figures {
  size_t size = 0;
  double ingest_per_s = 0, rss_ingest = 0, rss_open = 0, disk_mb = 0;
  double p50 = 0, p95 = 0, open_p50 = 0, first_ms = 0;
  double daemon_p50 = 0, daemon_p95 = 0, daemon_open_p50 = 0, daemon_first_ms = 0;
  int daemon_refusals = 0;    // first recalls the daemon turned away while it opened the store
  std::string daemon_failure;  // why the daemon figures are missing
};

class ScaleRun {
 public:
  ScaleRun(size_t size, const std::string& root) : size_(size), dir_(root + "/store-" + std::to_string(size)) {
    std::filesystem::create_directories(dir_);
  }

  Figures measure() {
    Figures f;
    f.size = size_;
    {
      McpChild server = start("embedded");
      server.initialize();
      f.ingest_per_s = ingest(server);
      f.rss_ingest = rss_mb(server.pid());
      std::vector<double> latencies = recalls(server, kRecalls);
      f.p50 = percentile(latencies, 0.5);
      f.p95 = percentile(latencies, 0.95);
    }
    f.disk_mb = static_cast<double>(disk_bytes(dir_)) / 1e6;
    {
      Clock::time_point spawned = Clock::now();
      McpChild server = start("embedded");
      f.first_ms = first_recall(server, spawned);
      f.rss_open = rss_mb(server.pid());
      f.open_p50 = percentile(recalls(server, kRecallsAfterOpen), 0.5);
    }
    std::fprintf(stderr, "[scale_bench] %zu: ingest %.0f/s, recall p50 %.2f p95 %.2f ms, after reopening %.2f ms, "
                 "first recall %.0f ms, RSS %.0f MB (%.0f after ingest), disk %.0f MB\n",
                 size_, f.ingest_per_s, f.p50, f.p95, f.open_p50, f.first_ms, f.rss_open, f.rss_ingest, f.disk_mb);
    try {
      Clock::time_point spawned = Clock::now();
      McpChild server = start("daemon");
      server.initialize();
      // A server that waits for the daemon's open less long than the open
      // takes reports an error: the client asks again, as an agent would.
      for (;;) {
        try {
          server.call("recall", Object{{"query", corpus_.query()}});
          break;
        } catch (const std::exception&) {
          if (ms_since(spawned) > 120000) throw;
          ++f.daemon_refusals;
        }
      }
      f.daemon_first_ms = ms_since(spawned);
      f.daemon_open_p50 = percentile(recalls(server, kRecallsAfterOpen), 0.5);
      std::vector<double> latencies = recalls(server, kRecalls);
      f.daemon_p50 = percentile(latencies, 0.5);
      f.daemon_p95 = percentile(latencies, 0.95);
    } catch (const std::exception& e) {
      f.daemon_failure = e.what();
    }
    stop_process(store_owner(dir_));
    return f;
  }

  size_t size() const { return size_; }

  // Each maintenance operation while a writer remembers one note at a time.
  void measure_locks() {
    std::string export_dir = make_import_source();
    McpChild server = start("embedded");
    server.initialize();
    std::string snapshot = server.call("snapshot", Object{{"name", "before-locks"}});
    snapshot = snapshot.substr(snapshot.find(": ") + 2);
    snapshot = snapshot.substr(0, snapshot.find(' '));
    // Remembers on their own first: the first loads what analysis needs, and
    // the rest show how long a remember waits when nothing else runs (a
    // commit now and then also checkpoints the log).
    std::vector<double> alone;
    for (int i = 0; i < 2000; ++i) {
      Clock::time_point w = Clock::now();
      server.call("remember", Object{{"content", corpus_.note()}, {"tags", List{corpus_.tag()}}});
      alone.push_back(ms_since(w));
    }
    std::printf("\nHow long a remember waits while an operation runs, %zu memories (embedded):\n\n", size_);
    std::printf("| operation | longest remember | p99 | remembers during it | operation took |\n|---|---|---|---|---|\n");
    std::printf("| (none, 2000 remembers) | %.1f ms | %.1f ms | | |\n", percentile(alone, 1.0), percentile(alone, 0.99));
    const std::pair<const char*, Object> operations[] = {
        {"verify_rebuildable", Object{}},
        {"detect_skills", Object{}},
        {"reembed", Object{}},
        {"gc", Object{{"dry_run", false}}},
        {"summarize", Object{{"summarize_after_hours", 0}, {"bucket_hours", 1}}},
        {"import_memory", Object{{"in_dir", export_dir}}},
        {"rollback", Object{{"snapshot_id", snapshot}}},
    };
    for (const auto& [tool, args] : operations) {
      Clock::time_point start = Clock::now();
      std::future<std::string> running = server.call_async(tool, args);
      std::future<void> done = std::async(std::launch::async, [&] { running.get(); });
      std::vector<double> waits;
      while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        Clock::time_point w = Clock::now();
        server.call("remember", Object{{"content", corpus_.note()}, {"tags", List{corpus_.tag()}}});
        waits.push_back(ms_since(w));
      }
      const double took = ms_since(start);
      done.get();
      std::printf("| `%s` | %.1f ms | %.1f ms | %zu | %.0f ms |\n", tool, percentile(waits, 1.0),
                  percentile(waits, 0.99), waits.size(), took);
      std::fflush(stdout);
    }
  }

 private:
  McpChild start(const char* mode) {
    return McpChild(server_binary(),
                    {"VELK_MODE=" + std::string(mode), "VELK_DATA_DIR=" + dir_, "VELK_TELEMETRY=off",
                     "VELK_INSTALL_ID_FILE=" + dir_ + ".install-id", "VELK_DAEMON_IDLE_SEC=60"},
                    dir_ + ".log");
  }

  double first_recall(McpChild& server, Clock::time_point start) {
    server.initialize();
    server.call("recall", Object{{"query", corpus_.query()}});
    return ms_since(start);
  }

  double ingest(McpChild& server) {
    Clock::time_point start = Clock::now();
    remember_notes(server, corpus_, size_);
    return static_cast<double>(size_) / (ms_since(start) / 1000.0);
  }

  std::vector<double> recalls(McpChild& server, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      Clock::time_point start = Clock::now();
      server.call("recall", Object{{"query", corpus_.query()}});
      out.push_back(ms_since(start));
    }
    return out;
  }

  // An export of a small store of another tenant, for import_memory to bring in.
  std::string make_import_source() {
    const std::string source = dir_ + "-import", out = dir_ + "-export";
    std::vector<std::string> env{"VELK_MODE=embedded", "VELK_DATA_DIR=" + source, "VELK_TELEMETRY=off",
                                 "VELK_TENANT_ID=imported", "VELK_INSTALL_ID_FILE=" + source + ".install-id"};
    McpChild server(server_binary(), env, source + ".log");
    server.initialize();
    ScaleCorpus other;
    remember_notes(server, other, 20000);
    server.call("export", Object{{"out_dir", out}, {"format", "json"}});
    return out;
  }

  size_t size_;
  std::string dir_;
  ScaleCorpus corpus_;
};

void print_table(const std::vector<Figures>& rows) {
  std::printf("\n| memories | ingest | recall p50 / p95 | recall p50 right after reopening | "
              "spawn + open + first recall | RSS after open (after ingest) | disk |\n"
              "|---|---|---|---|---|---|---|\n");
  for (const Figures& f : rows)
    std::printf("| %s | %s/s | %.2f / %.2f ms | %.2f ms | %.0f ms | %.0f MB (%.0f) | %.0f MB |\n",
                with_commas(static_cast<double>(f.size)).c_str(), with_commas(f.ingest_per_s).c_str(), f.p50,
                f.p95, f.open_p50, f.first_ms, f.rss_open, f.rss_ingest, f.disk_mb);
  std::printf("\nThrough the daemon:\n\n| memories | recall p50 / p95 | recall p50 right after reopening | "
              "spawn + open + first recall |\n|---|---|---|---|\n");
  for (const Figures& f : rows) {
    if (!f.daemon_failure.empty()) {
      std::printf("| %s | failed: %s | | |\n", with_commas(static_cast<double>(f.size)).c_str(),
                  f.daemon_failure.c_str());
      continue;
    }
    std::string refused =
        f.daemon_refusals ? " (recall refused " + std::to_string(f.daemon_refusals) + "x while the daemon opened)" : "";
    std::printf("| %s | %.2f / %.2f ms | %.2f ms | %.0f ms%s |\n", with_commas(static_cast<double>(f.size)).c_str(),
                f.daemon_p50, f.daemon_p95, f.daemon_open_p50, f.daemon_first_ms, refused.c_str());
  }
  std::fflush(stdout);
}

}  // namespace
}  // namespace velk::bench

int main(int argc, char** argv) {
  using namespace velk::bench;
  signal(SIGPIPE, SIG_IGN);
  const std::vector<size_t> sizes = sizes_from(argc, argv);
  bool locks = true;
  for (int i = 1; i < argc; ++i) locks = locks && std::string(argv[i]) != "--no-locks";
  std::vector<Figures> rows;
  std::vector<std::unique_ptr<ScaleRun>> runs;
  for (size_t size : sizes) {
    runs.push_back(std::make_unique<ScaleRun>(size, scratch_root()));
    rows.push_back(runs.back()->measure());
    std::fprintf(stderr, "[scale_bench] %zu memories measured\n", size);
  }
  print_table(rows);
  if (locks) {
    auto largest = std::max_element(runs.begin(), runs.end(),
                                    [](const auto& a, const auto& b) { return a->size() < b->size(); });
    (*largest)->measure_locks();
  }
  return 0;
}
