/*
 * Implements marker files and their locks with POSIX calls. A write goes to a mkstemp temporary
 * beside the target. The temporary is then renamed over the target, or hard-linked to it when
 * claiming, which fails if the target exists, so readers see either the old content or the new.
 * Reads do not follow symlinks or block, stop past 4096 bytes, and read_marker accepts one number
 * only. A lock is a flock on a separate lock file, held by the descriptor the MarkerLock owns.
 */
#include "beacon/marker_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/wall_clock.h"
#include "core/json.h"
#include "core/unicode.h"

namespace velk {
namespace {

constexpr size_t kMaxMarkerBytes = 4096;

// Creates every missing directory of `dir` as 0700; existing ones are left
// as they are.
bool make_private_dirs(const std::filesystem::path& dir) {
  // Recursion ends at an empty parent, as after the first part of a relative path. EEXIST covers
  // another process creating the directory between the check and mkdir.
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (!make_private_dirs(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t r = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a write of zero bytes counts as failure, so the
    // loop cannot spin.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// A new private file beside `path` holding `text`, or "" on any error. The
// caller moves it into place or removes it.
std::string write_temporary(const std::string& path, const std::string& text) {
  if (!make_private_dirs(std::filesystem::path(path).parent_path())) return "";
  std::string tmp = path + ".XXXXXX";
  // mkstemp rewrites the six X's in place, which is why it writes into tmp's own buffer.
  int fd = ::mkstemp(tmp.data());  // 0600
  if (fd < 0) return "";
  const bool ok = write_all(fd, text);
  // close is checked as well, since a write error can surface only there; either failure removes
  // the temporary.
  if (::close(fd) != 0 || !ok) {
    ::unlink(tmp.c_str());
    return "";
  }
  return tmp;
}

}  // namespace

bool replace_private_file(const std::string& path, const std::string& text) {
  const std::string tmp = write_temporary(path, text);
  if (tmp.empty()) return false;
  if (::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

std::optional<std::string> read_private_file(const std::string& path) {
  // O_NONBLOCK: a FIFO put in a marker's place must not hang the opener.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // One byte more than the limit is read so an over-long file can be recognised: n of 4097 means
  // more than 4096 bytes, and the content is refused.
  std::string text(kMaxMarkerBytes + 1, '\0');
  ssize_t n = -1;
  // A file that is not regular leaves n at -1, so it reads as absent.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = ::read(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (n < 0 || static_cast<size_t>(n) > kMaxMarkerBytes) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  return text;
}

void stamp_marker(const std::string& path) { replace_private_file(path, format_float(epoch_seconds())); }

bool claim_marker(const std::string& path) {
  const std::string tmp = write_temporary(path, format_float(epoch_seconds()));
  if (tmp.empty()) return false;
  // link refuses an existing path, so only one of several concurrent claimers succeeds. The
  // temporary name is removed either way, which leaves only the linked one.
  const bool created = ::link(tmp.c_str(), path.c_str()) == 0;  // fails when path exists
  ::unlink(tmp.c_str());
  return created;
}

std::optional<double> read_marker(const std::string& path) {
  const std::optional<std::string> text = read_private_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const std::string number = strip(*text);
  if (number.empty()) return std::nullopt;
  char* end = nullptr;
  const double t = std::strtod(number.c_str(), &end);
  // Trailing text after the number, as in "12.5x", makes the marker unreadable rather than partly
  // parsed.
  if (end != number.c_str() + number.size()) return std::nullopt;
  return t;
}

bool marker_exists(const std::string& path) {
  struct stat st;
  // lstat is used, so a symlink or a file of any type at the path counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<MarkerLock> MarkerLock::try_take(const std::string& path) {
  if (!make_private_dirs(std::filesystem::path(path).parent_path())) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  // LOCK_NB makes a lock held elsewhere return none at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return MarkerLock(fd);
}

MarkerLock::~MarkerLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velk
