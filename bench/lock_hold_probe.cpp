// How long one store, in process, keeps a writer waiting while it is
// verified, searched for skills, summarized (one summary of every record)
// and rolled back: a quicker look than scale_bench's run over MCP at the
// same size.
//
//   lock_hold_probe [memories, default 100000]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/json.h"
#include "engine/ondrel_db.h"
#include "scale_figures.h"

namespace velk::bench {
namespace {

void remember(OndrelDB& db, const std::string& text) {
  db.call("write", {},
          {{"tenant_id", "t"},
           {"scope", "workspace"},
           {"mem_type", "long_term"},
           {"payload", to_json(Object{{"content", text}})},
           {"tags", List{}},
           {"caused_by", List{}},
           {"importance_hint", Value()},
           {"actor", "probe"},
           {"idempotency_key", Value()}});
}

// Runs `op` while another thread remembers one note at a time, at most one
// a millisecond: unpaced, an in-process writer adds millions of records
// during a long operation, which then measures a store of another size.
void while_writing(OndrelDB& db, const char* name, const std::function<void()>& op) {
  std::atomic<bool> going{true};
  double longest = 0;
  int writes = 0;
  std::thread writer([&] {
    while (going) {
      Clock::time_point start = Clock::now();
      remember(db, "written meanwhile " + std::to_string(writes++));
      longest = std::max(longest, ms_since(start));
      std::this_thread::sleep_until(start + std::chrono::milliseconds(1));
    }
  });
  Clock::time_point start = Clock::now();
  op();
  const double took = ms_since(start);
  going = false;
  writer.join();
  std::printf("%s: took %.0f ms, longest remember %.1f ms of %d\n", name, took, longest, writes);
}

int run(int size) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velk-probe-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  {
    OndrelDB db(pattern);
    const std::string snapshot = db.call("create_snapshot", {"t", "before", Value()}).as_str();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < size; ++i)
      remember(db, "note " + std::to_string(i) + " on topic " + std::to_string(i % 97));
    std::printf("%d memories written in %.0f ms\n", size, ms_since(start));
    while_writing(db, "verify_rebuildable", [&] { db.call("verify_rebuildable", {"t"}); });
    while_writing(db, "detect_skills", [&] { db.call("detect_skills", {"t"}); });
    while_writing(db, "summarize", [&] {
      db.call("summarize", {"t"}, {{"summarize_after_hours", 0}, {"bucket_hours", 1}});
    });
    while_writing(db, "rollback", [&] { db.call("rollback_to_snapshot", {snapshot, "t"}); });
  }
  std::filesystem::remove_all(pattern);
  return 0;
}

}  // namespace
}  // namespace velk::bench

int main(int argc, char** argv) { return velk::bench::run(argc > 1 ? std::atoi(argv[1]) : 100000); }
