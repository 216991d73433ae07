// Marker files: each holds one wall-clock time (epoch seconds, shortest
// decimal with a fractional part, no line break). Every file here is
// private to the user: directories 0700, files 0600. A marker is always
// written whole (a temporary file renamed or linked into place), so a
// reader never sees half a time.
#pragma once

#include <optional>
#include <string>

namespace velk {

// Replaces `path` whole with `text`: a private temporary file renamed into
// place, so a symlink planted at `path` is replaced, never followed. False
// on any file-system error.
bool replace_private_file(const std::string& path, const std::string& text);

// The content of the regular file at `path` (at most 4096 bytes); none when
// it is missing, a symlink or anything but a regular file, too long or
// unreadable.
std::optional<std::string> read_private_file(const std::string& path);

// Writes the current time into `path`, replacing it. File-system errors are
// ignored: a marker that cannot be written is simply absent.
void stamp_marker(const std::string& path);

// Creates `path` with the current time unless it exists. True only for the
// one caller that created it.
bool claim_marker(const std::string& path);

// The marker's time; none when missing, unreadable, not UTF-8 or no number.
std::optional<double> read_marker(const std::string& path);

bool marker_exists(const std::string& path);

// An exclusive, non-blocking advisory lock on `path` (created 0600). The
// system releases it when its holder ends, so a crashed process never
// leaves one behind.
class MarkerLock {
 public:
  static std::optional<MarkerLock> try_take(const std::string& path);
  MarkerLock(MarkerLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  MarkerLock& operator=(MarkerLock&&) = delete;
  ~MarkerLock();

 private:
  explicit MarkerLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace velk
