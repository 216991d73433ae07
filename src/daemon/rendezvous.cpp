#include "daemon/rendezvous.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "daemon/daemon_paths.h"
#include "daemon/daemon_spawn.h"
#include "daemon/daemon_start_report.h"
#include "daemon/endpoint_file.h"
#include "daemon/loopback_http.h"
#include "daemon/spawn_lock.h"
#include "daemon/store_owner.h"
#include "engine/engine_errors.h"

namespace velk {

namespace {

constexpr double kHandoffUnackedWaitSec = 2.0;
constexpr auto kLookPause = std::chrono::milliseconds(250);
// How many daemons one call may start: one that dies before it serves is
// replaced at once, but one that dies at every start is not started over
// and over.
constexpr int kSpawnsPerCall = 3;

// Pids (as JSON text) of daemons that stayed healthy after a shutdown
// request; never asked again by this process.
std::mutex g_refused_mutex;
std::set<std::string> g_handoff_refused;

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string pid_key(const Object& info) {
  const Value* pid = info.find("pid");
  return pid ? to_json(*pid) : "null";
}

bool handoff_refused(const Object& info) {
  std::lock_guard lk(g_refused_mutex);
  return g_handoff_refused.count(pid_key(info)) > 0;
}

std::pair<std::string, std::string> pair_of(const Object& info) {
  return {info.find("url")->as_str(), info.find("token")->as_str()};
}

// The reply object of a request that the daemon named by info acknowledged
// (a success status and "ok" exactly true); none for anything else.
std::optional<Object> acknowledged(const Object& info, const std::string& method,
                                   const std::string& path, const std::string& body) {
  const Value* url = info.find("url");
  const Value* token = info.find("token");
  if (!url || !url->is_str() || !token || !token->is_str()) return std::nullopt;
  try {
    HttpReply reply = http_request(url->as_str(), method, path, {{"X-Daemon-Token", token->as_str()}},
                                   body, kHealthTimeoutSec);
    if (reply.status < 200 || reply.status >= 300) return std::nullopt;
    Value v = parse_json(reply.body);
    const Value* ok = v.get("ok");
    if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return std::nullopt;
    return v.as_object();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool caller_is_newer(const Object& info) {
  std::optional<VersionNumber> own = version_tuple(Value(pkg_version()));
  if (!own) return false;
  const Value* theirs_text = info.find("version");
  std::optional<VersionNumber> theirs = version_tuple(theirs_text ? *theirs_text : Value());
  return !theirs || compare_versions(*own, *theirs) > 0;
}

// Asks the daemon to go and waits for it. True when it went.
bool hand_off(const Object& info, const std::string& data_dir) {
  wait_while_healthy(info, request_daemon_shutdown(info) ? kExitGraceSec : kHandoffUnackedWaitSec);
  if (!daemon_healthy(info)) return true;
  {
    std::lock_guard lk(g_refused_mutex);
    g_handoff_refused.insert(pid_key(info));
  }
  const Value* version = info.find("version");
  std::string theirs = version && version->truthy() ? str(*version) : "?";
  std::string line = "[velk] daemon v" + theirs + " holding " + data_dir +
                     " would not hand off to v" + pkg_version() + "; using it anyway\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return false;
}

// The holder's spawn, on a store nobody holds. A leftover endpoint file is
// removed only when it names no daemon of this store; a healthy one makes
// the spawn moot. Returns the daemon's start report, if it was started.
Fd spawn(const std::string& data_dir) {
  std::optional<Object> info = read_endpoint(data_dir);
  if (info && daemon_serves(*info, data_dir)) return Fd();
  unlink(endpoint_file_path(data_dir).c_str());
  return spawn_daemon_process(data_dir, daemon_log_path(data_dir));
}

// Whether the store's daemon is alive and has not begun to serve: the
// daemon we started has not closed its start report, or a daemon holds the
// store and no endpoint file names it yet.
bool daemon_opening(const std::string& data_dir, const Fd& report, const std::optional<StoreOwner>& owner) {
  if (report.valid() && start_pending(report.get())) return true;
  if (!owner || owner->kind != OwnerKind::kDaemon) return false;
  std::optional<Object> info = read_endpoint(data_dir);
  const Value* pid = info ? info->find("pid") : nullptr;
  return !(pid && pid->is_small_int() && pid->as_int() == owner->pid);
}

// Finds the store's owner healthy, starting a daemon when the store is
// free. The store's lock says who owns it: a daemon (or one that is ending)
// is waited for, never replaced; any other holder is reported at once.
// The holder whose daemon died before it served starts another, since
// nobody else can while it holds the lock, and lets the lock go once it
// may start no more.
// The wait is kSpawnWaitSec, longer while the daemon is still opening.
// A pass's look comes before its judgement of the opening, and the daemon
// may begin to serve between the two: so the caller gives up only after a
// look made once a judgement had found it no longer opening.
Object find_or_start(const std::string& data_dir) {
  SpawnLock lock(spawn_lock_path(data_dir));
  Fd report;
  int spawns = 0;
  std::optional<StoreOwner> owner;
  const double start = wall_seconds();
  bool was_opening = true;
  for (bool first = true;; first = false) {
    if (!first) {
      std::optional<Object> info = read_endpoint(data_dir);
      if (info && daemon_serves(*info, data_dir)) return *info;
    }
    // Looked at before the store: a daemon holds the store before it closes
    // its report, so a closed report and then a free store mean it died.
    const bool report_closed = report.valid() && !start_pending(report.get());
    owner = store_owner(data_dir);
    if (owner && owner->kind == OwnerKind::kOther) {
      throw engine_error::store_locked(store_held_message(data_dir, *owner));
    }
    if (report.valid()) {
      if (std::optional<Error> failure = start_failure(report.get())) throw *failure;
    }
    if (report_closed && !owner) report.reset();
    // Every daemon it may start has died: the holder lets another caller
    // start the next instead of keeping everyone from it through the wait.
    if (!owner && !report.valid() && spawns == kSpawnsPerCall) lock.release();
    // Taking is tried on every pass: a holder that died lets go at once.
    if (!owner && !report.valid() && spawns < kSpawnsPerCall && (lock.held() || lock.take())) {
      report = spawn(data_dir);
      spawns += report.valid();
    }
    const bool opening = daemon_opening(data_dir, report, owner);
    const double waited = wall_seconds() - start;
    if (waited >= kSpawnWaitSec && (waited >= kOpeningWaitSec || (!opening && !was_opening))) break;
    was_opening = opening;
    std::this_thread::sleep_for(kLookPause);
  }
  if (owner && owner->kind == OwnerKind::kDaemon) {
    throw engine_error::store_locked(store_held_message(data_dir, *owner) +
                                     ", a velk daemon that did not answer in time");
  }
  throw RuntimeError("velk daemon did not become healthy in time");
}

}  // namespace

std::optional<Object> read_endpoint(const std::string& data_dir) {
  return read_endpoint_file(endpoint_file_path(data_dir));
}

bool daemon_healthy(const Object& info) { return acknowledged(info, "GET", "/health", "").has_value(); }

bool daemon_serves(const Object& info, const std::string& data_dir) {
  std::optional<Object> health = acknowledged(info, "GET", "/health", "");
  const Value* dir = health ? health->find("data_dir") : nullptr;
  return dir && dir->is_str() && resolve_data_dir(dir->as_str()) == resolve_data_dir(data_dir);
}

bool request_daemon_shutdown(const Object& info) {
  return acknowledged(info, "POST", "/shutdown", "{}").has_value();
}

void wait_while_healthy(const Object& info, double wait_sec) {
  double deadline = wall_seconds() + wait_sec;
  while (wall_seconds() < deadline && daemon_healthy(info)) std::this_thread::sleep_for(kLookPause);
}

Object ensure_daemon_record(const std::string& data_dir) {
  if (std::optional<Object> info = read_endpoint(data_dir); info && daemon_serves(*info, data_dir)) {
    if (!caller_is_newer(*info) || handoff_refused(*info)) return *info;
    if (!hand_off(*info, data_dir)) return *info;
  }
  return find_or_start(data_dir);
}

std::pair<std::string, std::string> ensure_daemon(const std::string& data_dir) {
  return pair_of(ensure_daemon_record(data_dir));
}

}  // namespace velk
