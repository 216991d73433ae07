/*
 * Reports who holds a data directory's store by probing its lock file without taking it. A
 * non-blocking shared flock that succeeds means nobody holds the store exclusively, so the lock is
 * released at once and no owner is reported. On EWOULDBLOCK the pid text at the start of the lock
 * file is read, and that process is classified from its /proc command line.
 */
#include "daemon/store_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "daemon/daemon_paths.h"
#include "daemon/loopback_http.h"
#include "engine/store_files.h"

namespace velk {
namespace {

std::string read_small(int fd) {
  char buf[32] = {0};
  // At most 31 bytes are read from offset 0; an error or an empty read gives empty text.
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

long parse_pid(const std::string& text) {
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  // Trailing text after the digits is accepted ("123\n" gives 123); no digits, or a value that is
  // not positive, gives 0.
  return end != text.c_str() && pid > 0 ? pid : 0;
}

OwnerKind kind_of(long pid) {
  if (pid == 0) return OwnerKind::kEnding;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cmdline = ss.str();
  // A process that has ended, or a zombie, has no command line left.
  if (cmdline.empty()) return OwnerKind::kEnding;
  size_t first_end = cmdline.find('\0');
  if (first_end == std::string::npos) return OwnerKind::kOther;
  std::string second = cmdline.substr(first_end + 1);
  second = second.substr(0, second.find('\0'));
  // Only the second argument decides: a command line of "server --daemon" gives kDaemon.
  return second == "--daemon" ? OwnerKind::kDaemon : OwnerKind::kOther;
}

}  // namespace

std::optional<StoreOwner> store_owner(const std::string& data_dir) {
  Fd fd(open(StoreFiles(daemon_store_path(data_dir)).lock().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
    flock(fd.get(), LOCK_UN);
    return std::nullopt;
  }
  // Any other flock failure is treated as no owner.
  if (errno != EWOULDBLOCK) return std::nullopt;
  long pid = parse_pid(read_small(fd.get()));
  return StoreOwner{pid, kind_of(pid)};
}

std::string store_held_message(const std::string& data_dir, const StoreOwner& owner) {
  return "the store " + daemon_store_path(data_dir) + " is held by process " +
         (owner.pid ? std::to_string(owner.pid) : "unknown");
}

}  // namespace velk
