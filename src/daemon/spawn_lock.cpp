#include "daemon/spawn_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/errors.h"
#include "daemon/daemon_paths.h"
#include "daemon/endpoint_file.h"

namespace velk {

namespace {

// A holder that releases the lock between our open and our flock leaves us
// locking a removed file; each retry means another caller came and went.
constexpr int kTakeAttempts = 3;

Error lock_error(const std::string& path, int err) {
  return OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether fd is the file that path names now.
bool still_named(int fd, const std::string& path) {
  struct stat held{}, named{};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

bool process_alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// An unlocked file that a live spawner made without flock; when judge_age,
// only one recent enough that it may still be starting its daemon.
bool made_by_live_spawner(int fd, const struct stat& st, bool judge_age) {
  char buf[32];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  char* end = nullptr;
  long pid = std::strtol(buf, &end, 10);
  if (end == buf || *end != '\0' || pid <= 0 || pid == getpid() || !process_alive(pid)) return false;
  if (!judge_age) return true;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - (st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9) <= kSpawnLockStaleSec;
}

void write_own_pid(int fd, const std::string& path) {
  std::string pid = std::to_string(getpid());
  if (ftruncate(fd, 0) != 0) throw lock_error(path, errno);
  ssize_t n = pwrite(fd, pid.data(), pid.size(), 0);
  if (n != static_cast<ssize_t>(pid.size())) throw lock_error(path, n < 0 ? errno : EIO);
}

}  // namespace

SpawnLock::~SpawnLock() { release(); }

void SpawnLock::release() {
  if (held_.valid() && still_named(held_.get(), path_)) unlink(path_.c_str());
  held_.reset();
}

bool SpawnLock::take() {
  if (held_.valid()) return false;
  const bool first_look = !looked_;
  looked_ = true;
  make_directories(parent_directory(path_));
  for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
    Fd fd(open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid() && (errno == EISDIR || errno == ELOOP)) return false;
    if (!fd.valid()) throw lock_error(path_, errno);
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      throw lock_error(path_, errno);
    }
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) throw lock_error(path_, errno);
    if (!S_ISREG(st.st_mode)) return false;
    if (!still_named(fd.get(), path_)) continue;
    if (made_by_live_spawner(fd.get(), st, first_look)) return false;
    write_own_pid(fd.get(), path_);
    held_ = std::move(fd);
    return true;
  }
  return false;
}

}  // namespace velk
