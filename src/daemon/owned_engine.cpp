/*
 * Opens the store through an OndrelDB wrapped as a DaemonEngine, retrying while the store's lock
 * is held elsewhere. Each attempt builds the engine afresh; a lock error is judged by who holds
 * the store and how long has passed, and any other error propagates at once.
 */
#include "daemon/owned_engine.h"

#include <chrono>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "daemon/loopback_http.h"
#include "daemon/store_owner.h"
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
  std::string run_once(const CallKey& key, const std::function<std::string()>& call) override {
    return db_.run_once(key, call);
  }
  bool store_in_place() override { return db_.files_in_place(); }

 private:
  OndrelDB db_;
};

}  // namespace

std::shared_ptr<DaemonEngine> open_owned_engine(const std::string& path, const Object& settings,
                                                double wait_sec) {
  const double start = monotonic_seconds();
  while (true) {
    try {
      return std::make_shared<OwnedEngine>(path, settings);
    } catch (const Error& e) {
      // Only the store-locked error is retried; the bare rethrow keeps the original error and its
      // type.
      if (e.name() != engine_error::kStoreLocked) throw;
      std::optional<StoreOwner> owner = store_owner(path);
      bool other = owner && owner->kind == OwnerKind::kOther;
      double waited = monotonic_seconds() - start;
      // A holder of the "other" kind gets at most kOtherHolderWaitSec, whatever wait_sec is: with
      // the default 10 s the loop ends after about 1 s. The owner is looked up after each failure,
      // so the holder's kind may change between attempts.
      if (waited >= wait_sec || (other && waited >= kOtherHolderWaitSec)) throw;
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace velk
