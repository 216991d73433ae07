/*
 * Passes a one-shot start report through a pipe. In the daemon, take_start_report() claims
 * descriptor 3 when the environment names it, and the first report written closes it. In the
 * spawner, start_failure() and start_pending() examine the read end with zero-timeout polls.
 * g_report_fd, guarded by g_report_mutex, is -1 before the claim and after the first report, so
 * later reports do nothing.
 */
#include "daemon/daemon_start_report.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velk {
namespace {

std::mutex g_report_mutex;
int g_report_fd = -1;

void finish_report(const std::string& text) {
  std::lock_guard lk(g_report_mutex);
  if (g_report_fd < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(g_report_fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero or failed write ends the attempt; the descriptor is closed either way.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(g_report_fd);
  g_report_fd = -1;
}

}  // namespace

void take_start_report() {
  const char* named = std::getenv(kStartReportEnv);
  if (named == nullptr) return;
  // The variable must be exactly "3" and the descriptor open. It is removed in every case, so
  // programs the daemon starts do not see it.
  bool ours = std::strcmp(named, "3") == 0 && fcntl(kStartReportFd, F_GETFD) >= 0;
  unsetenv(kStartReportEnv);
  if (!ours) return;
  // Close-on-exec keeps programs the daemon runs from holding the pipe open, which would leave
  // start_pending true.
  fcntl(kStartReportFd, F_SETFD, FD_CLOEXEC);
  std::lock_guard lk(g_report_mutex);
  g_report_fd = kStartReportFd;
}

void report_start_failure(const Error& error) { finish_report(error.name() + "\n" + error.what()); }

// Writing nothing and closing gives the spawner end-of-file, which it reads as "started".
void report_started() { finish_report(""); }

std::optional<Error> start_failure(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A closed pipe also passes poll; read then returns 0 and yields none.
  if (poll(&p, 1, 0) <= 0) return std::nullopt;
  // A report is small and written at once; the pipe holds all of it.
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return RuntimeError(text);
  // The class name comes before the first line feed and the message after it, so "Name\nmsg" gives
  // Error("Name", "msg").
  return Error(text.substr(0, nl), text.substr(nl + 1));
}

bool start_pending(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Zero means neither data nor hang-up yet; a poll error also reads as not pending.
  return poll(&p, 1, 0) == 0;
}

}  // namespace velk
