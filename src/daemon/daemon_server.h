// The daemon: the one process that owns a data directory's store and runs
// its clients' engine operations one at a time, over a token-guarded HTTP
// protocol on 127.0.0.1.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/value.h"
#include "daemon/daemon_paths.h"
#include "daemon/head_gate.h"
#include "daemon/loopback_http.h"

namespace velk {

// What the daemon needs of the engine it owns.
class DaemonEngine {
 public:
  virtual ~DaemonEngine() = default;
  virtual bool has_operation(const std::string& op) = 0;
  virtual Value call(const std::string& op, const List& args, const Object& kwargs) = 0;
  // Runs call() (one operation, returning the reply text) at most once for
  // request_id: the reply kept for it by an earlier call that changed the
  // store comes back instead (how: engine/store.h).
  virtual std::string run_once(const std::string& request_id,
                               const std::function<std::string()>& call) = 0;
};

// The header that carries a proxied call's request id.
inline constexpr const char* kRequestIdHeader = "X-Request-Id";

// How often the daemon looks at its endpoint file, and puts it back when it
// is gone or no longer names it.
constexpr double kEndpointCheckSec = 0.5;

struct DaemonOptions {
  std::string version = pkg_version();
  double idle_sec = kIdleDefaultSec;  // 0, negative or NaN: no idle exit
  double idle_poll_sec = kIdlePollSec;
  // Ends the process after a graceful exit; empty means _exit(0).
  std::function<void()> terminate;
  size_t max_connections = 128;  // handled at once; more wait to be accepted
};

// The engine's call lock. Any thread may release it, so that the graceful
// exit can hold it to the end of the process while another thread tears
// down. Once the exit has claimed it, nobody else gets it: a request turned
// away knows that its operation never ran.
class CallLock {
 public:
  // Waits for the lock; false, without it, once the exit has claimed it.
  bool lock();
  void unlock();
  // Turns away every waiting and later lock(), then waits for the running
  // holder and keeps the lock for good.
  void claim_for_exit();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  bool claimed_ = false;
};

class DaemonServer {
 public:
  DaemonServer(std::string data_dir, std::shared_ptr<DaemonEngine> engine, DaemonOptions options);
  ~DaemonServer();
  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  // Makes the token, listens on a free loopback port, writes the endpoint
  // file and starts the idle watchdog. Throws on failure.
  void start();
  // Accepts connections until wake_fd becomes readable or the server is
  // stopped, and gives each a thread of its own once its head is in.
  void serve(int wake_fd = -1);
  // Removes the endpoint file while it names this daemon, claims the call
  // lock (waiting for the running engine call; RPCs that would wait after
  // it are answered 503), drains or closes the engine, stops listening,
  // lets the connections already accepted finish (for a bounded time), then
  // terminates. Runs once; a second caller waits for the first.
  void graceful_exit();
  // Ends serve() and the watchdog without exiting (an in-process server's end).
  void stop();

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  const std::string& endpoint_path() const { return endpoint_path_; }

 private:
  void watchdog();
  void keep_endpoint();
  void handle(HttpConnection& conn);
  void hand_off(HttpConnection conn);
  void accept_one();
  void do_get(HttpConnection& conn, const HttpRequest& req);
  void do_post(HttpConnection& conn, const HttpRequest& req);
  void do_rpc(HttpConnection& conn, const HttpRequest& req);
  Value run_resume(const Value& request);
  bool authed(const HttpRequest& req);
  void reply(HttpConnection& conn, const HttpRequest& req, int code, const Object& payload);
  void reply_text(HttpConnection& conn, const HttpRequest& req, int code, const std::string& body);
  // The reply text of one engine call: its result, or its error.
  std::string engine_reply(const std::string& method, const List& args, const Object& kwargs);
  void log_line(const std::string& text);
  void spawn_thread(std::function<void()> body, bool connection = false);
  // Refuses connections from now on, after taking in those already queued
  // (they have sent their requests). A refused client knows that its request
  // never arrived.
  void stop_listening();
  void settle_connections();

  const std::string data_dir_;
  const std::string served_dir_;  // data_dir_ resolved, as health names it
  const std::shared_ptr<DaemonEngine> engine_;
  DaemonOptions options_;
  std::string endpoint_path_;
  std::string token_;
  std::string url_;
  Fd listener_;
  CallLock call_lock_;
  std::atomic<double> last_activity_;

  std::once_flag exit_once_;
  std::mutex endpoint_mutex_;  // orders the keeper's restore and the exit's removal
  bool exiting_ = false;       // guarded by endpoint_mutex_

  std::mutex mutex_;  // guards what follows
  std::condition_variable cv_;
  bool stopping_ = false;
  size_t active_ = 0;       // connection and exit threads still running
  size_t connections_ = 0;  // of which connection threads
  HeadGate heads_;          // accepted, head not yet in; only serve() adds
  Fd stop_event_;
  std::thread watchdog_;
  std::thread endpoint_keeper_;
};

// The idle limit from VELK_DAEMON_IDLE_SEC's text (null when absent):
// a float with blanks around it allowed; absent or not a number: 900.
double idle_limit_from(const char* text);

// Opens the engine on the expanded store path with the given settings.
using EngineOpener =
    std::function<std::shared_ptr<DaemonEngine>(const std::string& path, const Object& settings)>;

// Runs the daemon for data_dir on the calling (main) thread. Start-up
// errors throw; once serving, the process ends only through the graceful
// exit, with status 0.
void run_daemon(const std::string& data_dir, const EngineOpener& open_engine);

}  // namespace velk
