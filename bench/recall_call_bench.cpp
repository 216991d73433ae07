// The cost of one recall as an MCP client sees it, on a store of scale_bench's
// corpus kept between runs, so that before and after can alternate quickly:
// the first run writes the store, later ones only open it.
//
//   recall_call_bench --store=DIR [--size=10000] [--recalls=2000] [--mode=embedded|daemon] [--callgrind]
//                     [--pause-ms=N] [--idle-ms=N]
//
// It prints p50 and p95 of the recalls, the server's CPU time (all threads)
// and minor page faults per recall (through the daemon, the daemon's too),
// and the time to spawn the server and have its answer to `initialize`.
// --pause-ms waits that long after each reply before the next recall, as a
// client that does not stream; --idle-ms then leaves the server idle that
// long and prints the CPU it used meanwhile (through the daemon, the daemon's too).
// With --callgrind
// the server is expected to run under `valgrind --tool=callgrind
// --instr-atstart=no` (VELK_SERVER naming a script that starts it so), and
// instruction counting is switched on only around the timed recalls.
// The server is build/velk-mcp-server beside this program's folder, or
// VELK_SERVER.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "mcp_child.h"
#include "scale_corpus.h"
#include "scale_figures.h"

namespace velk::bench {
namespace {

bool flag(int argc, char** argv, const std::string& name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] == "--" + name) return true;
  return false;
}

// Fields of /proc/<pid>/stat counted from 1, as proc(5) numbers them.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields{"", "", ""};  // pid and name, which may hold spaces, are not needed
  size_t at = text.rfind(')');
  if (at == std::string::npos) return fields;
  std::istringstream rest(text.substr(at + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// CPU milliseconds the live threads of `pid` have run, from the scheduler's
// nanosecond counts: clock ticks are too coarse for a few slow calls.
double cpu_ms(pid_t pid) {
  double ns = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double on_cpu = 0;
    if (schedstat >> on_cpu) ns += on_cpu;
  }
  return ns / 1e6;
}

// CPU milliseconds the whole process has run, threads that have ended
// included, in clock ticks: for a daemon whose connection threads come and go.
double process_cpu_ms(pid_t pid) {
  std::vector<std::string> f = stat_fields(pid);
  if (f.size() < 16) return 0;
  return (std::stod(f[14]) + std::stod(f[15])) * 1000 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The server's minor page faults and CPU milliseconds (all threads) so far.
struct Usage {
  double faults = 0, cpu_ms = 0;
  static Usage of(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 16) return {};
    return {std::stod(f[10]), velk::bench::cpu_ms(pid)};
  }
};

void callgrind_instrumentation(pid_t pid, bool on) {
  const std::string command = "callgrind_control -i " + std::string(on ? "on " : "off ") + std::to_string(pid) +
                              " >/dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "[recall_call_bench] %s failed\n", command.c_str());
}

}  // namespace
}  // namespace velk::bench

int main(int argc, char** argv) {
  using namespace velk::bench;
  signal(SIGPIPE, SIG_IGN);
  const std::string store = option(argc, argv, "store", "");
  if (store.empty()) {
    std::fprintf(stderr, "usage: recall_call_bench --store=DIR [--size=N] [--recalls=N] [--mode=M] [--callgrind] "
                         "[--pause-ms=N] [--idle-ms=N]\n");
    return 2;
  }
  const size_t size = std::stoul(option(argc, argv, "size", "10000"));
  const int count = std::stoi(option(argc, argv, "recalls", "2000"));
  const std::string mode = option(argc, argv, "mode", "embedded");
  const bool callgrind = flag(argc, argv, "callgrind");
  const std::chrono::milliseconds pause(std::stoi(option(argc, argv, "pause-ms", "0")));
  const std::chrono::milliseconds idle(std::stoi(option(argc, argv, "idle-ms", "0")));
  const bool written = std::filesystem::exists(store + "/memory.db");
  std::filesystem::create_directories(store);

  // The same notes are drawn each run, so that queries find what was stored.
  ScaleCorpus corpus;
  const std::vector<std::string> env{"VELK_MODE=" + mode, "VELK_DATA_DIR=" + store, "VELK_TELEMETRY=off",
                                     "VELK_INSTALL_ID_FILE=" + store + ".install-id", "VELK_DAEMON_IDLE_SEC=30"};
  Clock::time_point spawned = Clock::now();
  velk::bench::McpChild server(server_binary(), env, store + ".log");
  server.initialize();
  const double initialize_ms = ms_since(spawned);
  if (!written) {
    for (size_t i = 0; i < size; ++i) {
      velk::Object args{{"content", corpus.note()}, {"tags", velk::List{corpus.tag()}}};
      if (i % 8 == 7) args.set("importance", 0.2);
      server.call("remember", std::move(args));
    }
  } else {
    for (size_t i = 0; i < size; ++i) corpus.note(), corpus.tag();
  }
  // A server that waits for the daemon's open less long than the open takes
  // reports an error: ask again, as an agent would.
  for (Clock::time_point first = Clock::now();;) {
    try {
      server.call("recall", velk::Object{{"query", corpus.query()}});
      break;
    } catch (const std::exception&) {
      if (ms_since(first) > 120000) throw;
    }
  }
  for (int i = 0; i < 200; ++i) server.call("recall", velk::Object{{"query", corpus.query()}});  // warm
  // Through the daemon, the daemon (the store's owner) is counted too when
  // it runs under callgrind, as a server under it with --trace-children=yes starts it.
  const pid_t daemon = mode == "daemon" ? store_owner(store) : 0;
  if (callgrind)
    for (pid_t pid : {server.pid(), daemon}) if (pid > 0) callgrind_instrumentation(pid, true);
  std::vector<double> latencies;
  const Usage before = Usage::of(server.pid()), daemon_before = daemon > 0 ? Usage::of(daemon) : Usage{};
  const double rss_before = rss_mb(server.pid());
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    server.call("recall", velk::Object{{"query", corpus.query()}});
    latencies.push_back(ms_since(start));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  const Usage after = Usage::of(server.pid()), daemon_after = daemon > 0 ? Usage::of(daemon) : Usage{};
  if (callgrind)
    for (pid_t pid : {server.pid(), daemon}) if (pid > 0) callgrind_instrumentation(pid, false);
  std::printf("%s, %zu memories, %d recalls: p50 %.3f ms, p95 %.3f ms; per recall the server used %.3f ms of "
              "CPU and took %.2f page faults; its RSS went %.1f -> %.1f MB; spawn + initialize %.1f ms\n",
              mode.c_str(), size, count, percentile(latencies, 0.5), percentile(latencies, 0.95),
              (after.cpu_ms - before.cpu_ms) / count, (after.faults - before.faults) / count, rss_before,
              rss_mb(server.pid()), initialize_ms);
  if (daemon > 0)
    std::printf("  per recall the daemon used %.3f ms of CPU and took %.2f page faults\n",
                (daemon_after.cpu_ms - daemon_before.cpu_ms) / count, (daemon_after.faults - daemon_before.faults) / count);
  if (idle.count() > 0) {
    const double idle_before = cpu_ms(server.pid()), daemon_idle_before = daemon > 0 ? process_cpu_ms(daemon) : 0;
    std::this_thread::sleep_for(idle);
    std::printf("  idle for %lld ms the server used %.3f ms of CPU\n", static_cast<long long>(idle.count()),
                cpu_ms(server.pid()) - idle_before);
    if (daemon > 0) std::printf("  and the daemon %.0f ms\n", process_cpu_ms(daemon) - daemon_idle_before);
  }
  return 0;
}
