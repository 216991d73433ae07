/*
 * Appends a batch to a shared log with a single write on an O_APPEND descriptor, after creating
 * the private parent directories; every failure is reported through `error` rather than thrown.
 */
#include "analytics/log_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/private_files.h"

namespace velk {
namespace {

std::string os_error(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

// Retries only a write interrupted by a signal; a short write is returned as it is, not continued,
// so the batch stays one write(2).
ssize_t write_retrying(int fd, const char* buf, size_t n) {
  ssize_t r;
  do {
    r = ::write(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

size_t append_to_log(const std::string& path, std::string_view data, std::string& error) {
  try {
    make_private_parent(path);
  } catch (const Error& e) {
    error = e.message();
    return 0;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = os_error(errno, path);
    return 0;
  }
  ssize_t r = write_retrying(fd, data.data(), data.size());
  // A failed write (-1) counts as zero bytes reaching the file.
  size_t written = r > 0 ? static_cast<size_t>(r) : 0;
  if (r < 0) {
    error = os_error(errno, path);
  } else if (written < data.size()) {
    error = "short write (" + std::to_string(written) + " of " + std::to_string(data.size()) +
            " bytes): '" + path + "'";
    // End the torn line here so the next append does not run into it.
    if (written > 0 && data[written - 1] != '\n') write_retrying(fd, "\n", 1);
  }
  // A failing close sets the error only when none is set yet; the bytes already written are still
  // returned.
  if (::close(fd) != 0 && error.empty()) error = os_error(errno, path);
  return written;
}

}  // namespace velk
