/*
 * Starts the daemon on the data directory named by VELK_DATA_DIR, opening its engine through
 * open_owned_engine. A start-up exception is printed to stderr and reported; an exception that is
 * not an Error is wrapped as a RuntimeError.
 */
#include "daemon/daemon_entry.h"

#include <cstdio>
#include <cstdlib>

#include "daemon/run_daemon.h"
#include "daemon/daemon_start_report.h"
#include "daemon/owned_engine.h"

namespace velk {

int daemon_main() {
  take_start_report();
  const char* given = std::getenv("VELK_DATA_DIR");
  std::string data_dir = given ? given : "~/.velk/data";
  try {
    run_daemon(data_dir, [](const std::string& path, const Object& settings) {
      return open_owned_engine(path, settings);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[velk-daemon] start-up failed: %s\n", e.what());
    const auto* err = dynamic_cast<const Error*>(&e);
    report_start_failure(err ? *err : RuntimeError(e.what()));
  }
  return 1;
}

}  // namespace velk
