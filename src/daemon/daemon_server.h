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

#include "core/spin_wait.h"
#include "core/value.h"
#include "daemon/call_lock.h"
#include "daemon/daemon_engine.h"
#include "daemon/daemon_paths.h"
#include "daemon/head_gate.h"
#include "daemon/loopback_http.h"

namespace velk {

// How often the daemon looks at its store, and exits when its files are
// gone, and at its endpoint file, and puts it back when it is gone or no
// longer names it.
constexpr double kEndpointCheckSec = 0.5;

// How long a handler waits on its kept connection for the next request
// before it gives the connection back to the accepting loop.
constexpr double kHandlerLingerSec = 1.0;

struct DaemonOptions {
  std::string version = pkg_version();
  double idle_sec = kIdleDefaultSec;  // 0, negative or NaN: no idle exit
  double idle_poll_sec = kIdlePollSec;
  // Ends the process after a graceful exit; empty means _exit(0).
  std::function<void()> terminate;
  size_t max_connections = 128;  // handled at once; more wait to be accepted
  // After a reply on a kept connection, how long its handler polls for the
  // next request while the client streams calls (kSpinFor); zero never spins.
  std::chrono::microseconds spin_for = kSpinFor;
  // When set, counts the waits for a next request that began with a spin
  // (for tests).
  std::atomic<uint64_t>* spins = nullptr;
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
  void keep_watch();
  void keep_endpoint();
  // Serves the requests of one connection: a kept one is awaited for a
  // moment, so that a client's calls in quick succession find their handler
  // ready, then waits in the accepting loop without a thread.
  void handle(HttpConnection& conn);
  // One request; false when the connection is done with.
  bool serve_request(HttpConnection& conn);
  bool room_to_linger();
  void hand_off(HttpConnection conn);
  // Gives a connection that stays open back to the accepting loop, to wait
  // there for its next request.
  void keep_connection(HttpConnection& conn);
  void accept_one();
  void do_get(HttpConnection& conn, const HttpRequest& req);
  void do_post(HttpConnection& conn, const HttpRequest& req);
  void do_rpc(HttpConnection& conn, const HttpRequest& req);
  Value run_resume(const Value& request);
  bool authed(const HttpRequest& req);
  void reply(HttpConnection& conn, const HttpRequest& req, int code, const Object& payload);
  void reply_text(HttpConnection& conn, const HttpRequest& req, int code, const std::string& body);
  void give_up_store(const std::string& why);
  // The reply text of one engine call: its result, or its error.
  std::string engine_reply(const std::string& method, const List& args, const Object& kwargs);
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
  std::string restore_failure_;  // the last one logged; guarded by endpoint_mutex_

  std::mutex mutex_;  // guards what follows
  std::condition_variable cv_;
  bool stopping_ = false;
  size_t active_ = 0;       // connection and exit threads still running
  size_t connections_ = 0;  // of which connection threads
  HeadGate heads_;          // head not yet in: accepted by serve(), or kept
  Fd stop_event_;
  Fd kept_event_;  // wakes serve() to watch a connection given back
  std::thread watchdog_;
  std::thread keeper_;  // keep_watch()
};

}  // namespace velk
