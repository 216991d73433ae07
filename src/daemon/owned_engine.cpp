#include "daemon/owned_engine.h"

#include <chrono>
#include <thread>

#include "core/errors.h"
#include "daemon/loopback_http.h"
#include "engine/engine_errors.h"
#include "engine/ondrel_db.h"

namespace velk {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(50);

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

std::shared_ptr<DaemonEngine> open_owned_engine(const std::string& path, const Object& settings,
                                                double wait_sec) {
  const double deadline = monotonic_seconds() + wait_sec;
  while (true) {
    try {
      return std::make_shared<OwnedEngine>(path, settings);
    } catch (const Error& e) {
      if (e.name() != engine_error::kStoreLocked || monotonic_seconds() >= deadline) throw;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace velk
