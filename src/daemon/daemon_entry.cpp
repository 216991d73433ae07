#include "daemon/daemon_entry.h"

#include <cstdio>
#include <cstdlib>

#include "daemon/daemon_server.h"
#include "engine/ondrel_db.h"

namespace velk {

namespace {

// The daemon's view of the engine it owns.
class OwnedEngine : public DaemonEngine {
 public:
  OwnedEngine(const std::string& path, const Object& settings) : db_(path, settings) {}
  bool has_operation(const std::string& op) override { return db_.has_operation(op); }
  Value call(const std::string& op, const List& args, const Object& kwargs) override {
    return db_.call(op, args, kwargs);
  }

 private:
  OndrelDB db_;
};

}  // namespace

int daemon_main() {
  const char* given = std::getenv("VELK_DATA_DIR");
  std::string data_dir = given ? given : "~/.velk/data";
  try {
    run_daemon(data_dir, [](const std::string& path, const Object& settings) {
      return std::make_shared<OwnedEngine>(path, settings);
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[velk-daemon] start-up failed: %s\n", e.what());
  }
  return 1;
}

}  // namespace velk
