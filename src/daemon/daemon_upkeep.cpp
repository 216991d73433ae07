// The daemon's background upkeep: the idle watchdog, and the keeper that
// watches the store's files and the endpoint file.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>

#include "daemon/daemon_log.h"
#include "daemon/daemon_server.h"
#include "daemon/endpoint_file.h"

namespace velk {

void DaemonServer::watchdog() {
  using Clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.idle_poll_sec));
  std::unique_lock lk(mutex_);
  while (!stopping_) {
    if (cv_.wait_until(lk, Clock::now() + period, [this] { return stopping_; })) return;
    if (monotonic_seconds() - last_activity_.load() > options_.idle_sec) {
      lk.unlock();
      double whole = std::trunc(options_.idle_sec);
      char num[64];
      std::snprintf(num, sizeof num, "%.0f", whole);
      write_stderr(std::string("[velk-daemon] idle ") + num + "s \u2014 shutting down\n");
      graceful_exit();
      return;
    }
  }
}

// Every kEndpointCheckSec: the store is still the one opened, and the
// endpoint file still names this daemon.
void DaemonServer::keep_watch() {
  using Clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kEndpointCheckSec));
  std::unique_lock lk(mutex_);
  while (!cv_.wait_until(lk, Clock::now() + period, [this] { return stopping_; })) {
    lk.unlock();
    // Its data directory removed, the store takes no more writes, and a
    // client that finds no daemon starts one on a fresh store.
    if (!engine_->store_in_place()) {
      log_daemon_line("the store " + served_dir_ + " was removed or replaced; shutting down");
      graceful_exit();
      return;
    }
    keep_endpoint();
    lk.lock();
  }
}

// The endpoint file is how clients find us; while we own the store, nobody
// else may stand there. Someone who removed it, or a reader that would
// reject it (a mode or owner changed under us), would otherwise leave every
// new client unable to reach the store's owner.
void DaemonServer::keep_endpoint() {
  std::lock_guard keep(endpoint_mutex_);
  if (exiting_) return;
  std::optional<Object> found = read_endpoint_file(endpoint_path_);
  const Value* token = found ? found->find("token") : nullptr;
  const Value* owner = found ? found->find("pid") : nullptr;
  const long pid = getpid();
  if (token && token->is_str() && token->as_str() == token_ && owner && owner->is_small_int() &&
      owner->as_int() == pid) {
    return;
  }
  try {
    write_endpoint_file(endpoint_path_, endpoint_text(url_, token_, pid, options_.version));
    restore_failure_.clear();
    log_daemon_line("endpoint file restored");
  } catch (const std::exception& e) {
    // What stands in the way (a directory, say) is never removed: the file
    // comes back once the path is free. Said once, not at every look.
    std::string failure = std::string("cannot restore the endpoint file: ") + e.what() +
                          "; it is put back once the path is free";
    if (failure != restore_failure_) log_daemon_line(failure);
    restore_failure_ = failure;
  }
}

}  // namespace velk
