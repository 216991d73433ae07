#include "daemon/run_daemon.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/unicode.h"
#include "daemon/daemon_log.h"
#include "daemon/daemon_server.h"
#include "daemon/daemon_start_report.h"

namespace velk {

double idle_limit_from(const char* text) {
  if (text == nullptr) return kIdleDefaultSec;
  std::string t = strip(text);
  // Decimal forms only: strtod would also read "0x10" and "nan(1)".
  if (t.empty() || t.find_first_of("xX(") != std::string::npos) return kIdleDefaultSec;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return kIdleDefaultSec;
  return v;
}

void run_daemon(const std::string& data_dir, const EngineOpener& open_engine) {
  // Blocked before any thread exists, so that every thread inherits the mask
  // and the signals reach only the main thread's signalfd.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Object settings;
  if (const char* hnsw = std::getenv("VELK_HNSW"); hnsw && *hnsw) settings.set("hnsw", true);
  if (const char* emb = std::getenv("VELK_EMBEDDING"); emb && *emb) settings.set("embedding", emb);
  std::shared_ptr<DaemonEngine> engine = open_engine(daemon_store_path(data_dir), settings);

  DaemonOptions options;
  options.idle_sec = idle_limit_from(std::getenv("VELK_DAEMON_IDLE_SEC"));
  auto server = std::make_unique<DaemonServer>(data_dir, engine, options);
  server->start();
  Fd signal_fd(signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd.valid()) throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
  write_stderr("[velk-daemon] v" + options.version + " serving " + data_dir + " at " + server->url() +
               "\n");
  report_started();
  try {
    server->serve(signal_fd.get());
  } catch (...) {
  }
  server->graceful_exit();
  _exit(0);  // not reached: the graceful exit ends the process
}

}  // namespace velk
