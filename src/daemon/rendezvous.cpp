#include "daemon/rendezvous.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "daemon/daemon_paths.h"
#include "daemon/daemon_spawn.h"
#include "daemon/endpoint_file.h"
#include "daemon/loopback_http.h"

namespace velk {

namespace {

constexpr double kHandoffUnackedWaitSec = 2.0;
constexpr auto kLookPause = std::chrono::milliseconds(250);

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

bool acknowledged(const std::string& url, const std::string& token, const std::string& method,
                  const std::string& path, const std::string& body) {
  try {
    HttpReply reply =
        http_request(url, method, path, {{"X-Daemon-Token", token}}, body, kHealthTimeoutSec);
    if (reply.status < 200 || reply.status >= 300) return false;
    Value v = parse_json(reply.body);
    const Value* ok = v.get("ok");
    return ok != nullptr && ok->is_bool() && ok->as_bool();
  } catch (const std::exception&) {
    return false;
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

// Creates the lock with our pid in it. False when it exists; other errors
// throw, as does a failed write (the file then stays until it is stale).
bool take_spawn_lock(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path + "'");
  }
  std::string pid = std::to_string(getpid());
  bool ok = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  ok = close(fd) == 0 && ok;
  if (!ok) throw OSError("cannot write spawn lock " + path);
  return true;
}

// Removes a lock last modified more than the stale age ago. True when this
// call removed it.
bool remove_stale_lock(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return false;
  double mtime = st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
  if (wall_seconds() - mtime <= kSpawnLockStaleSec) return false;
  return unlink(path.c_str()) == 0;
}

// The holder's release: only while the lock still holds our pid, since a
// lock removed as stale may have been taken by another process since.
void release_spawn_lock(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buf[32];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n > 0 && std::string(buf, static_cast<size_t>(n)) == std::to_string(getpid())) {
    unlink(path.c_str());
  }
}

// The holder's spawn. A leftover endpoint file is removed only when the
// daemon it names is really not healthy; a healthy one makes the spawn moot.
void spawn(const std::string& data_dir) {
  std::optional<Object> info = read_endpoint(data_dir);
  if (info && daemon_healthy(*info)) return;
  unlink(endpoint_file_path(data_dir).c_str());
  spawn_daemon_process(data_dir, daemon_log_path(data_dir));
}

}  // namespace

std::optional<Object> read_endpoint(const std::string& data_dir) {
  return read_endpoint_file(endpoint_file_path(data_dir));
}

bool daemon_healthy(const Object& info) {
  const Value* url = info.find("url");
  const Value* token = info.find("token");
  if (!url || !url->is_str() || !token || !token->is_str()) return false;
  return acknowledged(url->as_str(), token->as_str(), "GET", "/health", "");
}

bool request_daemon_shutdown(const Object& info) {
  const Value* url = info.find("url");
  const Value* token = info.find("token");
  if (!url || !url->is_str() || !token || !token->is_str()) return false;
  return acknowledged(url->as_str(), token->as_str(), "POST", "/shutdown", "{}");
}

void wait_while_healthy(const Object& info, double wait_sec) {
  double deadline = wall_seconds() + wait_sec;
  while (wall_seconds() < deadline && daemon_healthy(info)) std::this_thread::sleep_for(kLookPause);
}

std::pair<std::string, std::string> ensure_daemon(const std::string& data_dir) {
  if (std::optional<Object> info = read_endpoint(data_dir); info && daemon_healthy(*info)) {
    if (!caller_is_newer(*info) || handoff_refused(*info)) return pair_of(*info);
    if (!hand_off(*info, data_dir)) return pair_of(*info);
  }

  std::string lock = spawn_lock_path(data_dir);
  make_directories(parent_directory(lock));
  bool holder = take_spawn_lock(lock);
  if (!holder && remove_stale_lock(lock)) holder = take_spawn_lock(lock);

  auto wait_for_daemon = [&] {
    double deadline = wall_seconds() + kSpawnWaitSec;
    while (wall_seconds() < deadline) {
      std::optional<Object> info = read_endpoint(data_dir);
      if (info && daemon_healthy(*info)) return pair_of(*info);
      std::this_thread::sleep_for(kLookPause);
    }
    throw RuntimeError("velk daemon did not become healthy in time");
  };
  if (!holder) return wait_for_daemon();
  try {
    spawn(data_dir);
    auto found = wait_for_daemon();
    release_spawn_lock(lock);
    return found;
  } catch (...) {
    release_spawn_lock(lock);
    throw;
  }
}

}  // namespace velk
