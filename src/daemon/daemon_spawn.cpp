#include "daemon/daemon_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "daemon/daemon_start_report.h"
#include "daemon/loopback_http.h"

extern char** environ;

namespace velk {

namespace {

std::mutex g_exe_mutex;
std::string g_exe_override;

Error os_error(const std::string& what, int err) {
  return OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + what);
}

// Everything the child needs, built before fork: after it only
// async-signal-safe calls are allowed.
struct ChildPlan {
  std::string exe;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int max_fd = 1024;
};

ChildPlan plan_child(const std::string& data_dir) {
  ChildPlan plan;
  plan.exe = daemon_executable();
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "VELK_DATA_DIR=", 14) != 0 &&
        std::strncmp(*e, kStartReportEnv, std::strlen(kStartReportEnv)) != 0) {
      plan.env_text.emplace_back(*e);
    }
  }
  plan.env_text.push_back("VELK_DATA_DIR=" + data_dir);
  plan.env_text.push_back(std::string(kStartReportEnv) + "=" + std::to_string(kStartReportFd));
  static char kDaemonFlag[] = "--daemon";
  plan.argv = {plan.exe.data(), kDaemonFlag, nullptr};
  for (std::string& s : plan.env_text) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  }
  return plan;
}

[[noreturn]] void fail_child(int report_fd, int err) {
  (void)!write(report_fd, &err, sizeof err);
  _exit(127);
}

// The grandchild: standard streams and the start report in place, every
// other descriptor closed at exec, then the daemon program. The report's
// write end may sit at descriptor 3 already, or at 0 to 2 only if the
// caller had closed them; it is moved above them first.
[[noreturn]] void exec_daemon(const ChildPlan& plan, int null_fd, int log_fd, int status_fd,
                              int report_fd) {
  int status = fcntl(status_fd, F_DUPFD_CLOEXEC, kStartReportFd + 1);
  if (status < 0) fail_child(report_fd, errno);
  if (dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0 ||
      dup2(status, kStartReportFd) < 0) {
    fail_child(report_fd, errno);
  }
  if (close_range(kStartReportFd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = kStartReportFd + 1; fd < plan.max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  execve(plan.exe.c_str(), plan.argv.data(), plan.envp.data());
  fail_child(report_fd, errno);
}

}  // namespace

void set_daemon_executable(const std::string& path) {
  std::lock_guard lk(g_exe_mutex);
  g_exe_override = path;
}

std::string daemon_executable() {
  {
    std::lock_guard lk(g_exe_mutex);
    if (!g_exe_override.empty()) return g_exe_override;
  }
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) throw os_error("/proc/self/exe", errno);
  return std::string(buf.data(), static_cast<size_t>(n));
}

Fd spawn_daemon_process(const std::string& data_dir, const std::string& log_path) {
  ChildPlan plan = plan_child(data_dir);
  Fd log(open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log.valid()) throw os_error(log_path, errno);
  Fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in.valid()) throw os_error("/dev/null", errno);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw os_error("pipe", errno);
  Fd report_in(report[0]), report_out(report[1]);
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) throw os_error("pipe", errno);
  Fd status_in(status[0]), status_out(status[1]);

  pid_t child = fork();
  if (child < 0) throw os_error("fork", errno);
  if (child == 0) {
    // A new session, then a second fork so that the daemon is no session
    // leader and is adopted by init instead of waiting on us to reap it.
    setsid();
    pid_t daemon = fork();
    if (daemon < 0) fail_child(report_out.get(), errno);
    if (daemon > 0) _exit(0);
    exec_daemon(plan, null_in.get(), log.get(), status_out.get(), report_out.get());
  }
  report_out.reset();
  status_out.reset();
  int child_status = 0;
  while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  while ((got = read(report_in.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof err)) throw os_error(plan.exe, err);
  return status_in;
}

}  // namespace velk
