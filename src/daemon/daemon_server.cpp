#include "daemon/daemon_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"
#include "daemon/daemon_start_report.h"
#include "daemon/daemon_token.h"
#include "daemon/endpoint_file.h"
#include "daemon/resume_brief.h"

namespace velk {

namespace {

// Names that never cross the RPC: live handles, and what would end the
// engine under every other client.
bool refused_method(const std::string& method) {
  return method.empty() || method[0] == '_' || method == "drain" || method == "close";
}

const char* kUnproxyableSuffix =
    " returns a live handle and cannot cross the daemon RPC boundary; use VELK_MODE=embedded for "
    "session handles";

// How long the graceful exit lets accepted connections finish: long enough
// for a turned-away RPC's reply and the connection's linger.
constexpr double kExitSettleSec = 2.0;

// Thrown where an engine call finds the call lock claimed by the graceful
// exit: nothing has run, and the client may find a daemon again and resend.
struct ShuttingDown {};

void write_stderr(const std::string& text) {
  // One write per line, so lines of concurrent threads never interleave.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The request line as it may appear in a log: control bytes escaped.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A decimal integer with blanks around and an optional sign.
std::optional<long long> parse_integer(const std::string& text) {
  std::string t = strip(text);
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// The body length a request announces; absent means 0. A negative or
// oversized length is refused rather than read.
size_t content_length(const HttpRequest& req) {
  const std::string* header = req.header("Content-Length");
  if (header == nullptr) return 0;
  std::optional<long long> n = parse_integer(*header);
  if (!n) throw ValueError("invalid Content-Length: " + *header);
  if (*n < 0 || static_cast<unsigned long long>(*n) > kMaxBodyBytes) {
    throw ValueError("Content-Length out of range: " + *header);
  }
  return static_cast<size_t>(*n);
}

// max_items of the "resume" method as an integer: integers as they are,
// numbers truncated, booleans as 1 and 0, and decimal integer texts.
int64_t resume_max_items(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_small_int()) return v.as_int();
  if (v.is_float()) {
    double d = v.as_double();
    if (!std::isfinite(d)) throw ValueError("cannot convert float " + format_float(d) + " to integer");
    if (std::fabs(d) >= 9.2e18) throw Error("OverflowError", "max_items too large");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_str()) {
    std::optional<long long> n = parse_integer(v.as_str());
    if (!n) throw ValueError("invalid literal for int() with base 10: " + to_json(v));
    return *n;
  }
  if (v.is_int()) throw Error("OverflowError", "max_items too large");
  throw TypeError(std::string("int() argument must be a string or a number, not '") + v.type_name() +
                  "'");
}

Object error_payload(const std::string& message, const std::string& type) {
  return Object{{"ok", false}, {"error", message}, {"error_type", type}};
}

// The request id a call carries, when it has one: 1 to 128 letters, digits,
// ".", "_" or "-".
std::optional<std::string> request_id_of(const HttpRequest& req) {
  const std::string* id = req.header(kRequestIdHeader);
  if (id == nullptr) return std::nullopt;
  bool fits = !id->empty() && id->size() <= 128;
  for (char c : *id) fits = fits && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  if (!fits) throw ValueError(std::string("invalid ") + kRequestIdHeader);
  return *id;
}

}  // namespace

bool CallLock::lock() {
  std::unique_lock lk(mutex_);
  cv_.wait(lk, [this] { return !held_ || claimed_; });
  if (claimed_) return false;
  held_ = true;
  return true;
}

void CallLock::unlock() {
  {
    std::lock_guard lk(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

void CallLock::claim_for_exit() {
  std::unique_lock lk(mutex_);
  claimed_ = true;
  cv_.notify_all();
  cv_.wait(lk, [this] { return !held_; });
  held_ = true;
}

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

DaemonServer::DaemonServer(std::string data_dir, std::shared_ptr<DaemonEngine> engine,
                           DaemonOptions options)
    : data_dir_(std::move(data_dir)),
      served_dir_(resolve_data_dir(data_dir_)),
      engine_(std::move(engine)),
      options_(std::move(options)),
      endpoint_path_(endpoint_file_path(data_dir_)),
      last_activity_(monotonic_seconds()),
      stop_event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DaemonServer::~DaemonServer() {
  stop();
  // Claims the one exit (or waits for a running one), so that no exit can
  // start while the threads are wound down.
  std::call_once(exit_once_, [] {});
  {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [this] { return active_ == 0; });
  }
  if (watchdog_.joinable()) watchdog_.join();
  if (endpoint_keeper_.joinable()) endpoint_keeper_.join();
}

void DaemonServer::start() {
  token_ = make_token();
  last_activity_ = monotonic_seconds();
  int port = 0;
  listener_ = listen_loopback(&port);
  url_ = "http://127.0.0.1:" + std::to_string(port);
  write_endpoint_file(endpoint_path_, endpoint_text(url_, token_, getpid(), options_.version));
  if (options_.idle_sec > 0) watchdog_ = std::thread([this] { watchdog(); });
  endpoint_keeper_ = std::thread([this] { keep_endpoint(); });
}

void DaemonServer::stop() {
  {
    std::lock_guard lk(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  uint64_t one = 1;
  if (stop_event_.valid()) (void)!write(stop_event_.get(), &one, sizeof one);
}

void DaemonServer::spawn_thread(std::function<void()> body, bool connection) {
  {
    std::lock_guard lk(mutex_);
    ++active_;
    connections_ += connection;
  }
  std::thread([this, body = std::move(body), connection] {
    try {
      body();
    } catch (...) {
    }
    {
      std::lock_guard lk(mutex_);
      --active_;
      connections_ -= connection;
    }
    cv_.notify_all();
  }).detach();
}

void DaemonServer::hand_off(HttpConnection conn) {
  // std::function needs a copyable body; the connection moves only.
  auto shared = std::make_shared<HttpConnection>(std::move(conn));
  spawn_thread([this, shared] { handle(*shared); }, true);
}

void DaemonServer::stop_listening() {
  if (!listener_.valid()) return;
  std::vector<HttpConnection> waiting;
  {
    std::lock_guard lk(mutex_);
    waiting = heads_.release_all();
  }
  for (HttpConnection& conn : waiting) hand_off(std::move(conn));
  // At most a backlog's worth.
  int flags = fcntl(listener_.get(), F_GETFL);
  if (flags >= 0) fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
  for (size_t n = 0; n < options_.max_connections; ++n) {
    int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    hand_off(HttpConnection(Fd(fd)));
  }
  shutdown(listener_.get(), SHUT_RDWR);
}

void DaemonServer::settle_connections() {
  std::unique_lock lk(mutex_);
  auto limit = std::chrono::duration<double>(kExitSettleSec);
  cv_.wait_for(lk, limit, [this] { return connections_ == 0; });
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
      room = options_.max_connections - std::min(active_, options_.max_connections);
      fds = {{stop_event_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      if (room > 0) heads_.watch(fds);
      wait_ms = room > 0 ? heads_.wait_ms() : 50;
    }
    int rc = poll(fds.data(), room > 0 ? fds.size() : 2, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    if (fds[0].revents || (wake_fd >= 0 && fds[1].revents)) return;
    if (room == 0) continue;
    std::vector<HttpConnection> ready;
    {
      std::lock_guard lk(mutex_);
      if (stopping_) return;  // the graceful exit has taken the waiting connections
      ready = heads_.collect(fds, 3, room);
      if (fds[2].revents & POLLIN) accept_one();
    }
    for (HttpConnection& conn : ready) hand_off(std::move(conn));
  }
}

// Under mutex_. Out of descriptors, the oldest idle connection makes way.
void DaemonServer::accept_one() {
  int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    heads_.admit(Fd(fd));
  } else if (errno == EMFILE || errno == ENFILE) {
    heads_.drop_oldest();
  }
}

void DaemonServer::watchdog() {
  using Clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.idle_poll_sec));
  std::unique_lock lk(mutex_);
  while (!stopping_) {
    if (cv_.wait_until(lk, Clock::now() + period, [this] { return stopping_; })) return;
    if (monotonic_seconds() - last_activity_.load() > options_.idle_sec) {
      lk.unlock();
      double whole = std::trunc(options_.idle_sec);
      char num[64];
      std::snprintf(num, sizeof num, "%.0f", whole);
      write_stderr(std::string("[velk-daemon] idle ") + num + "s \u2014 shutting down\n");
      graceful_exit();
      return;
    }
  }
}

// The endpoint file is how clients find us; while we own the store, nobody
// else may stand there. Someone who removed it, or a reader that would
// reject it (a mode or owner changed under us), would otherwise leave every
// new client unable to reach the store's owner.
void DaemonServer::keep_endpoint() {
  using Clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kEndpointCheckSec));
  const long pid = getpid();
  std::unique_lock lk(mutex_);
  while (!cv_.wait_until(lk, Clock::now() + period, [this] { return stopping_; })) {
    lk.unlock();
    {
      std::lock_guard keep(endpoint_mutex_);
      std::optional<Object> found = exiting_ ? std::nullopt : read_endpoint_file(endpoint_path_);
      const Value* token = found ? found->find("token") : nullptr;
      const Value* owner = found ? found->find("pid") : nullptr;
      bool ours = token && token->is_str() && token->as_str() == token_ && owner &&
                  owner->is_small_int() && owner->as_int() == pid;
      if (!exiting_ && !ours) {
        try {
          write_endpoint_file(endpoint_path_, endpoint_text(url_, token_, pid, options_.version));
          log_line("endpoint file restored");
        } catch (const std::exception& e) {
          log_line(std::string("cannot restore the endpoint file: ") + e.what());
        }
      }
    }
    lk.lock();
  }
}

void DaemonServer::graceful_exit() {
  std::call_once(exit_once_, [this] {
    // The file goes first, so that a client turned away below finds no
    // record of this daemon when it looks for one again.
    {
      std::lock_guard keep(endpoint_mutex_);
      exiting_ = true;
      try {
        remove_endpoint_if_owned(endpoint_path_, getpid(), token_);
      } catch (...) {
      }
    }
    call_lock_.claim_for_exit();
    try {
      if (engine_->has_operation("drain")) {
        engine_->call("drain", {}, {});
      } else if (engine_->has_operation("close")) {
        engine_->call("close", {}, {});
      }
    } catch (...) {
    }
    // The store is free for a successor. Connections made from now on are
    // refused, which a client can tell from a lost reply; those accepted or
    // queued meanwhile (the signal path accepts none during the drain) get
    // their answers, 503 for an RPC, before the process ends.
    stop();
    stop_listening();
    settle_connections();
    if (options_.terminate) {
      options_.terminate();
    } else {
      _exit(0);
    }
  });
}

void DaemonServer::log_line(const std::string& text) { write_stderr("[velk-daemon] " + text + "\n"); }

void DaemonServer::reply(HttpConnection& conn, const HttpRequest& req, int code,
                         const Object& payload) {
  reply_text(conn, req, code, to_json(Value(payload)));
}

void DaemonServer::reply_text(HttpConnection& conn, const HttpRequest& req, int code,
                              const std::string& body) {
  bool sent = conn.write_reply(code, "application/json", body);
  log_line("\"" + printable(req.request_line) + "\" " + std::to_string(code) + " -");
  if (!sent) throw std::runtime_error("reply not delivered");
}

bool DaemonServer::authed(const HttpRequest& req) {
  const std::string* given = req.header("X-Daemon-Token");
  if (given == nullptr || !token_equals(*given, token_)) return false;
  last_activity_ = monotonic_seconds();
  return true;
}

void DaemonServer::handle(HttpConnection& conn) {
  HttpRequest req;
  try {
    if (!conn.read_head(&req)) return;
  } catch (const std::exception& e) {
    log_line(std::string("bad request: ") + e.what());
    conn.write_reply(400, "application/json",
                     to_json(Value(Object{{"ok", false}, {"error", e.what()}})));
    return;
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
    log_line(std::string("request failed: ") + e.what());
  }
}

void DaemonServer::do_get(HttpConnection& conn, const HttpRequest& req) {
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
    spawn_thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      graceful_exit();
    });
    return;
  }
  if (req.target != "/rpc") return reply(conn, req, 404, {{"ok", false}, {"error", "not found"}});
  if (!authed(req)) return reply(conn, req, 403, {{"ok", false}, {"error", "bad token"}});
  do_rpc(conn, req);
}

void DaemonServer::do_rpc(HttpConnection& conn, const HttpRequest& req) {
  bool locked = false;
  try {
    std::string body = conn.read_body(content_length(req));
    if (!is_valid_utf8(body)) throw ValueError("request body is not valid UTF-8");
    Value request = parse_json(body);
    if (!request.is_object()) throw TypeError("request body must be a JSON object");
    const Value* m = request.get("method");
    if (m != nullptr && !m->is_str()) throw TypeError("method must be a string");
    std::string method = m ? m->as_str() : "";

    if (method == "resume") {
      reply(conn, req, 200, {{"ok", true}, {"result", run_resume(request)}});
      return;
    }
    if (method == "open_session") {
      reply(conn, req, 200, error_payload(method + kUnproxyableSuffix, "NotImplementedError"));
      return;
    }
    if (refused_method(method) || !engine_->has_operation(method)) {
      reply(conn, req, 400, {{"ok", false}, {"error", "no such method: " + method}});
      return;
    }
    const Value* args = request.get("args");
    const Value* kwargs = request.get("kwargs");
    if (args && !args->is_list()) throw TypeError("args must be an array");
    if (kwargs && !kwargs->is_object()) throw TypeError("kwargs must be an object");
    std::optional<std::string> request_id = request_id_of(req);

    if (!call_lock_.lock()) throw ShuttingDown{};
    locked = true;
    const List& a = args ? args->as_list() : List{};
    const Object& k = kwargs ? kwargs->as_object() : Object{};
    auto run = [&] { return engine_reply(method, a, k); };
    std::string text;
    try {
      text = request_id ? engine_->run_once(*request_id, run) : run();
    } catch (...) {
      // The store could not commit a call: it has closed itself, and only a
      // successor that opens it afresh can serve it again.
      spawn_thread([this] { graceful_exit(); });
      throw;
    }
    reply_text(conn, req, 200, text);
    locked = false;
    call_lock_.unlock();
  } catch (const ShuttingDown&) {
    reply(conn, req, kShuttingDownStatus, {{"ok", false}, {"error", "daemon is shutting down"}});
  } catch (const std::exception& e) {
    if (locked) call_lock_.unlock();
    const auto* err = dynamic_cast<const Error*>(&e);
    reply(conn, req, 200, error_payload(e.what(), err ? err->name() : "RuntimeError"));
  }
}

std::string DaemonServer::engine_reply(const std::string& method, const List& args,
                                       const Object& kwargs) {
  try {
    return to_json(Value(Object{{"ok", true}, {"result", engine_->call(method, args, kwargs)}}));
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    return to_json(Value(error_payload(e.what(), err ? err->name() : "RuntimeError")));
  }
}

Value DaemonServer::run_resume(const Value& request) {
  Object kw;
  if (const Value* given = request.get("kwargs"); given && given->truthy()) {
    if (!given->is_object()) throw TypeError("kwargs must be an object");
    kw = given->as_object();
  }
  const Value* tenant_v = kw.find("tenant_id");
  Value tenant = tenant_v && tenant_v->truthy() ? *tenant_v : Value("default");
  const Value* max_v = kw.find("max_items");
  int64_t max_items = max_v ? resume_max_items(*max_v) : 8;
  if (max_items > INT64_MAX / 10 || max_items < INT64_MIN / 10) {
    throw Error("OverflowError", "max_items too large");
  }
  Value rows;
  if (!call_lock_.lock()) throw ShuttingDown{};
  try {
    rows = engine_->call("query", {}, Object{{"tenant_id", tenant}, {"limit", max_items * 10}});
  } catch (...) {
    call_lock_.unlock();
    throw;
  }
  call_lock_.unlock();
  return build_resume_brief(rows, tenant, Value(max_items));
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
