/*
 * Holds an exclusive, non-blocking flock on the lock file for as long as a StoreLock lives, and
 * writes the owner's pid into the file. A refused open reads that pid back to name the holder in
 * its error.
 */
#include "engine/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "engine/engine_errors.h"

namespace velk {
namespace {

// Reads at most 31 bytes from offset 0 and trims trailing newlines and spaces. An empty or failed
// read gives "unknown".
std::string read_holder(int fd) {
  char buf[32] = {0};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid.empty() ? "unknown" : pid;
}

}  // namespace

StoreLock::StoreLock(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw OSError("cannot open lock file " + path + ": " + std::strerror(errno));
  // flock locks belong to an open file description, so a second open within the same process is
  // refused here too.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string holder = err == EWOULDBLOCK ? read_holder(fd_) : "";
    ::close(fd_);
    fd_ = -1;
    if (err != EWOULDBLOCK) throw OSError("cannot lock " + path + ": " + std::strerror(err));
    std::string dir = path.substr(0, path.rfind('/'));
    // A holder pid equal to our own means this process already has the store open.
    if (holder == std::to_string(getpid()))
      throw engine_error::store_locked("the store " + dir + " is already open in this process (pid " +
                                       holder + ")");
    throw engine_error::store_locked("the store " + dir + " is held by another process (pid " + holder + ")");
  }
  // The pid only serves error messages; the flock alone guards the store.
  std::string pid = std::to_string(getpid()) + "\n";
  // Truncating first stops a shorter pid from leaving digits of a longer one behind. A failed
  // write is ignored.
  if (ftruncate(fd_, 0) == 0) (void)!pwrite(fd_, pid.data(), pid.size(), 0);
}

StoreLock::~StoreLock() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace velk
