/*
 * Runs the daemon's HTTP side: start() makes the token, the loopback listener and the endpoint
 * file, and starts the keeper thread and, when idle_sec is positive, the watchdog. serve() polls
 * the stop and wake descriptors, kept_event_, the listener and the connections waiting in heads_,
 * and passes each ready connection to a detached thread. That thread serves requests in a loop. It
 * lingers briefly on a kept-open connection or gives the descriptor back to heads_ and signals
 * kept_event_. stopping_, the thread counts and heads_ live under mutex_, and the destructor waits
 * for active_ to reach zero before joining its own threads.
 */
#include "daemon/daemon_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/json.h"
#include "daemon/daemon_log.h"
#include "daemon/daemon_token.h"
#include "daemon/endpoint_file.h"
#include "daemon/request_fields.h"

namespace velk {

// Both eventfds are nonblocking, so the writes in stop() and keep_connection() never block and
// serve() can drain kept_event_ with one read.
DaemonServer::DaemonServer(std::string data_dir, std::shared_ptr<DaemonEngine> engine,
                           DaemonOptions options)
    : data_dir_(std::move(data_dir)),
      served_dir_(resolve_data_dir(data_dir_)),
      engine_(std::move(engine)),
      options_(std::move(options)),
      endpoint_path_(endpoint_file_path(data_dir_)),
      last_activity_(monotonic_seconds()),
      stop_event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      kept_event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DaemonServer::~DaemonServer() {
  stop();
  // Claims the one exit (or waits for a running one), so that no exit can
  // start while the threads are wound down.
  std::call_once(exit_once_, [] {});
  {
    std::unique_lock lk(mutex_);
    // Detached threads use the server until they decrement active_, so it must outlive every one
    // of them.
    cv_.wait(lk, [this] { return active_ == 0; });
  }
  if (watchdog_.joinable()) watchdog_.join();
  if (keeper_.joinable()) keeper_.join();
}

void DaemonServer::start() {
  token_ = make_token();
  last_activity_ = monotonic_seconds();
  int port = 0;
  // Port 0 is filled in by listen_loopback with the port it actually bound.
  listener_ = listen_loopback(&port);
  url_ = "http://127.0.0.1:" + std::to_string(port);
  write_endpoint_file(endpoint_path_, endpoint_text(url_, token_, getpid(), options_.version));
  if (options_.idle_sec > 0) watchdog_ = std::thread([this] { watchdog(); });
  keeper_ = std::thread([this] { keep_watch(); });
}

void DaemonServer::stop() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  // Making stop_event_ readable wakes a serve() blocked in poll, and a handler waiting in
  // await_next.
  if (stop_event_.valid()) (void)!write(stop_event_.get(), &one, sizeof one);
}

void DaemonServer::spawn_thread(std::function<void()> body, bool connection) {
  {
    std::lock_guard lk(mutex_);
    ++active_;
    // A connection handler adds 1 and an exit thread adds 0, so connections_ counts only handlers
    // while active_ counts both.
    connections_ += connection;
  }
  std::thread([this, body = std::move(body), connection]() mutable {
    // Everything is caught so that the bookkeeping below always runs; an exception leaving a
    // std::thread body would call std::terminate.
    try {
      body();
    } catch (...) {
    }
    body = nullptr;  // what it holds (a connection) goes before the server can
    // Notified under the lock: once it is released the destructor may free
    // the server, so this thread touches nothing of it after that.
    std::lock_guard lk(mutex_);
    --active_;
    connections_ -= connection;
    cv_.notify_all();
  }).detach();
}

void DaemonServer::hand_off(HttpConnection conn) {
  // std::function needs a copyable body; the connection moves only.
  auto shared = std::make_shared<HttpConnection>(std::move(conn));
  spawn_thread([this, shared] { handle(*shared); }, true);
}

// At the thread cap nothing is accepted or read until a thread ends.
void DaemonServer::serve(int wake_fd) {
  std::vector<pollfd> fds;
  while (true) {
    size_t room;
    int wait_ms;
    {
      std::lock_guard lk(mutex_);
      if (stopping_) return;
      // Threads still allowed; min keeps the subtraction from wrapping when exit threads push
      // active_ past the cap, e.g. cap 128 and active 130 give room 0.
      room = options_.max_connections - std::min(active_, options_.max_connections);
      fds = {{stop_event_.get(), POLLIN, 0},
             {wake_fd, POLLIN, 0},
             {kept_event_.get(), POLLIN, 0},
             {listener_.get(), POLLIN, 0}};
      // Waiting connections are appended after the four fixed entries only when there is room, and
      // their deadlines set the poll timeout.
      if (room > 0) heads_.watch(fds);
      wait_ms = room > 0 ? heads_.wait_ms() : 50;
    }
    // Without room only stop_event_ and wake_fd are polled, for 50 ms, so the loop soon rechecks
    // whether a thread has ended.
    int rc = poll(fds.data(), room > 0 ? fds.size() : 2, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    // A wake_fd of -1 is ignored by poll and skipped here.
    if (fds[0].revents || (wake_fd >= 0 && fds[1].revents)) return;
    if (room == 0) continue;
    uint64_t count;
    // One read resets the eventfd counter however many connections were given back; they are
    // already in heads_ and are watched on the next pass.
    if (fds[2].revents) (void)!read(kept_event_.get(), &count, sizeof count);
    std::vector<HttpConnection> ready;
    {
      std::lock_guard lk(mutex_);
      if (stopping_) return;  // the graceful exit has taken the waiting connections
      // Only entries from index 4 onward belong to heads_, and at most room connections are taken.
      ready = heads_.collect(fds, 4, room);
      if (fds[3].revents & POLLIN) accept_one();
    }
    // Threads are spawned after the lock is released, because spawn_thread locks mutex_ itself.
    for (HttpConnection& conn : ready) hand_off(std::move(conn));
  }
}

// Under mutex_. Out of descriptors, the oldest idle connection makes way.
void DaemonServer::accept_one() {
  int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    heads_.admit(Fd(fd));
  } else if (errno == EMFILE || errno == ENFILE) {
    // Closing the oldest waiting connection frees a descriptor, and the connection left pending
    // stays queued at the listener for a later pass.
    heads_.drop_oldest();
  }
}

void DaemonServer::reply(HttpConnection& conn, const HttpRequest& req, int code,
                         const Object& payload) {
  reply_text(conn, req, code, to_json(Value(payload)));
}

void DaemonServer::reply_text(HttpConnection& conn, const HttpRequest& req, int code,
                              const std::string& body) {
  // The reply is logged even when it was not delivered, and the throw then makes serve_request end
  // the connection.
  bool sent = conn.write_reply(code, "application/json", body);
  log_daemon_line("\"" + printable(req.request_line) + "\" " + std::to_string(code) + " -");
  if (!sent) throw std::runtime_error("reply not delivered");
}

bool DaemonServer::authed(const HttpRequest& req) {
  const std::string* given = req.header("X-Daemon-Token");
  // A missing header fails. Only an authenticated request refreshes last_activity_, which the idle
  // watchdog reads.
  if (given == nullptr || !token_equals(*given, token_)) return false;
  last_activity_ = monotonic_seconds();
  return true;
}

void DaemonServer::handle(HttpConnection& conn) {
  while (serve_request(conn) && conn.kept_open()) {
    if (!room_to_linger()) return keep_connection(conn);
    // spins counts only waits that start with a nonzero spin.
    const std::chrono::microseconds spin = conn.next_spin(options_.spin_for);
    if (options_.spins && spin > spin.zero()) ++*options_.spins;
    // When no next request comes within kHandlerLingerSec, or the wait ends otherwise, the
    // connection goes back to serve() instead of holding this thread.
    if (!conn.await_next(kHandlerLingerSec, stop_event_.get(), spin)) return keep_connection(conn);
  }
}

// Handlers that wait on their connections leave at least half the threads
// for the requests of others.
bool DaemonServer::room_to_linger() {
  std::lock_guard lk(mutex_);
  // With a cap of 128, up to 64 handler threads may linger; beyond that, a handler gives its
  // connection back after every reply.
  return connections_ <= options_.max_connections / 2;
}

bool DaemonServer::serve_request(HttpConnection& conn) {
  HttpRequest req;
  try {
    if (!conn.read_head(&req)) return false;
  } catch (const std::exception& e) {
    log_daemon_line(std::string("bad request: ") + e.what());
    // A malformed head gets a 400 written directly, bypassing reply_text and its log line, and the
    // connection ends.
    conn.write_reply(400, "application/json",
                     to_json(Value(Object{{"ok", false}, {"error", e.what()}})));
    return false;
  }
  try {
    if (req.method == "GET") {
      do_get(conn, req);
    } else if (req.method == "POST") {
      do_post(conn, req);
    } else {
      reply(conn, req, 501, Object{{"ok", false}, {"error", "unsupported method"}});
    }
  } catch (const std::exception& e) {
    log_daemon_line(std::string("request failed: ") + e.what());
    // A failed handler, including a reply that was not delivered, ends the connection without
    // another reply.
    return false;
  }
  return true;
}

void DaemonServer::keep_connection(HttpConnection& conn) {
  std::string unread;
  // Bytes already read past the last request travel with the descriptor, so a next request that
  // has already arrived is not lost.
  Fd fd = conn.release(&unread);
  {
    std::lock_guard lk(mutex_);
    if (stopping_) return;  // closed here: the loop that would watch it has ended
    heads_.keep(std::move(fd), std::move(unread));
  }
  uint64_t one = 1;
  (void)!write(kept_event_.get(), &one, sizeof one);
}

void DaemonServer::do_get(HttpConnection& conn, const HttpRequest& req) {
  // The path is checked before the token, so an unknown path answers 404 even without a token.
  if (req.target != "/health") return reply(conn, req, 404, {{"ok", false}, {"error", "not found"}});
  if (!authed(req)) return reply(conn, req, 403, {{"ok", false}, {"error", "bad token"}});
  reply(conn, req, 200,
        {{"ok", true}, {"pid", static_cast<long>(getpid())}, {"version", options_.version},
         {"data_dir", served_dir_}});
}

void DaemonServer::do_post(HttpConnection& conn, const HttpRequest& req) {
  if (req.target == "/shutdown") {
    if (!authed(req)) return reply(conn, req, 403, {{"ok", false}, {"error", "bad token"}});
    try {
      size_t n = content_length(req);
      if (n > 0) conn.read_body(n);
    } catch (const std::exception&) {
      // The body carries nothing; a bad one does not stop the handoff.
    }
    reply(conn, req, 200, {{"ok", true}, {"shutting_down", true}});
    // The exit runs on a thread of its own, after the reply is written and a 250 ms delay, so this
    // handler can return. The thread counts in active_ but not in connections_.
    spawn_thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      graceful_exit();
    });
    return;
  }
  if (req.target != "/rpc") return reply(conn, req, 404, {{"ok", false}, {"error", "not found"}});
  // Only an authenticated /rpc reaches the engine.
  if (!authed(req)) return reply(conn, req, 403, {{"ok", false}, {"error", "bad token"}});
  do_rpc(conn, req);
}

}  // namespace velk
