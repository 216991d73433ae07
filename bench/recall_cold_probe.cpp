// Recall in process, through the recall tool as the server runs it, on the
// kept store of recall_call_bench: hot (one call after another) and cold in
// the ways a served call is cold, to tell which of them costs time.
//
//   recall_cold_probe --store=DIR [--size=10000] [--recalls=2000] [--rounds=5]
//                     [--patterns=hot,sleep,evict,syscalls]
//
// Between two timed calls each pattern does: nothing ("hot"); sleeps 200 µs
// ("sleep"); writes 8 MiB ("evict", as another process would push the
// caches out); or makes eight cheap system calls ("syscalls": each one
// flushes the TLB on a kernel without PCID). Patterns alternate in rounds;
// the p50 per pattern is the median over rounds.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/signature.h"
#include "scale_corpus.h"
#include "scale_figures.h"
#include "toolcore/module.h"

namespace {

const char* const kPatterns[] = {"hot", "sleep", "evict", "syscalls"};

void between(int pattern, std::vector<char>& junk) {
  switch (pattern) {
    case 1:
      usleep(200);
      break;
    case 2:
      for (size_t i = 0; i < junk.size(); i += 64) junk[i] = static_cast<char>(junk[i] + 1);
      break;
    case 3:
      for (int i = 0; i < 8; ++i) syscall(SYS_getppid);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velk::bench;
  const std::string store = option(argc, argv, "store", "");
  if (store.empty() || !std::filesystem::exists(store + "/memory.db")) {
    std::fprintf(stderr, "usage: recall_cold_probe --store=DIR [--size=N] [--recalls=N] [--rounds=N] [--patterns=P,...]\n"
                         "DIR is a store recall_call_bench wrote with the same --size\n");
    return 2;
  }
  const size_t size = std::stoul(option(argc, argv, "size", "10000"));
  const int count = std::stoi(option(argc, argv, "recalls", "2000"));
  const int rounds = std::stoi(option(argc, argv, "rounds", "5"));
  setenv("VELK_MODE", "embedded", 1);
  setenv("VELK_DATA_DIR", store.c_str(), 1);
  setenv("VELK_TELEMETRY", "off", 1);
  setenv("VELK_INSTALL_ID_FILE", (store + ".install-id").c_str(), 1);
  velk::load_toolcore();
  const std::vector<velk::ToolSpec> tools = velk::toolcore_tools();
  const velk::ToolSpec* recall = nullptr;
  for (const velk::ToolSpec& t : tools)
    if (t.name == "recall") recall = &t;
  ScaleCorpus corpus;
  for (size_t i = 0; i < size; ++i) corpus.note(), corpus.tag();
  // Opens the store here, so that a store in use elsewhere (a daemon that
  // has not yet left) stops the probe with a message rather than midway.
  try {
    recall->run(velk::bind(recall->signature, {}, velk::Object{{"query", "warm"}}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "recall_cold_probe: %s\n", e.what());
    return 1;
  }
  auto call = [&] {
    recall->run(velk::bind(recall->signature, {}, velk::Object{{"query", corpus.query()}}));
  };
  for (int i = 0; i < 200; ++i) call();  // warm
  const std::string chosen = "," + option(argc, argv, "patterns", "hot,sleep,evict,syscalls") + ",";
  std::vector<char> junk(8 << 20);
  std::vector<std::vector<double>> p50(4);
  for (int r = 0; r < rounds; ++r) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      if (chosen.find(std::string(",") + kPatterns[pattern] + ",") == std::string::npos) continue;
      std::vector<double> ms;
      for (int i = 0; i < count; ++i) {
        between(pattern, junk);
        Clock::time_point start = Clock::now();
        call();
        ms.push_back(ms_since(start));
      }
      p50[pattern].push_back(percentile(ms, 0.5));
    }
  }
  for (int pattern = 0; pattern < 4; ++pattern)
    if (!p50[pattern].empty())
      std::printf("%-8s p50 %.3f ms (median of %d rounds of %d)\n", kPatterns[pattern], percentile(p50[pattern], 0.5),
                rounds, count);
  velk::close_toolcore_store();
  return 0;
}
