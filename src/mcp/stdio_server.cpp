// The reading loop of the stdio host. Requests that may take long
// (tools/call and resources/read) are calls; everything else is answered at
// once by the thread that reads, so ping and cancellation work while a tool
// runs. Two threads take turns at the reading. The one reading runs a call
// itself while the other waits ready to read on: the call starts without
// waking a thread, and its reply leaves from the thread that read it. A
// call that outlasts kLendFor wakes the other thread (by a timer), which
// reads on; calls read while one is lent go to the pool. The waiting thread
// keeps the timer: the first call after a quiet spell arms it, and while
// calls follow each other the waiting thread re-arms it itself, so a call
// in a busy stream makes no system call for it. At most `workers` calls
// run at a time; later ones queue in order.
// While a client sends calls back to back, the thread that reads after a
// reply spins for the next line for a short while before it sleeps
// (kSpinFor says why); a client that calls seconds apart never makes it spin.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "mcp/jsonrpc.h"
#include "mcp/line_reader.h"
#include "mcp/message_writer.h"
#include "mcp/server.h"
#include "mcp/tool_host.h"
#include "mcp/worker_pool.h"

namespace velk::mcp {
namespace {

// How long a call may keep the reading before the other thread takes it.
constexpr std::chrono::milliseconds kLendFor{2};

// A call read and not yet answered. A cancelled one is skipped if it has not
// started, and its reply is dropped if it has.
struct Pending {
  Value id;
  bool cancelled = false;
};

struct Call {
  std::shared_ptr<Pending> pending;
  Message message;
};

// Everything the reading threads and the pool touch. They hold it by shared
// pointer, so it outlives serve_stdio if a call is still running at exit.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const ServerHooks& hooks, int in_fd, int out_fd, const ServeOptions& options, WorkerPool& pool);

  // The body of each of the two reading threads: waits for the reading,
  // reads, and runs calls, until the input has ended.
  void take_turns();
  // Returns once the input has ended (its end or a stop).
  void wait_input_end();
  // True once every call read has finished; false when `limit` passed first.
  bool wait_calls(std::chrono::milliseconds limit);

 private:
  void send(std::string text) { writer_.send(std::move(text)); }
  // Waits until the reading is free to take; false once the input has ended.
  bool take_reading();
  // Reads until the input ends or a call lent the reading out and lost it.
  void read();
  // How long the next wait for a line spins, decided as a line is read: the
  // window while the client streams calls (the line came within the window
  // of the reply before it), else nothing.
  std::chrono::microseconds spin_after_line() const;
  // The call to run now, if the line is one.
  std::optional<Call> on_line(const std::string& line);
  std::optional<Call> on_request(Message& m);
  // Starts a call read here: runs it on this thread while the other waits
  // ready to read (true: this thread still has the reading afterwards), on
  // the pool when a place is free, or queues it.
  bool start(Call call);
  void run_lent(Call call);
  // Runs the call, then those queued meanwhile, while any are left.
  void run_calls(Call call);
  // Under mutex_: a call's place is free again, or goes to the next queued.
  std::optional<Call> release_place();
  void arm_timer(std::chrono::steady_clock::duration after);
  // Under mutex_, woken by the timer while waiting to read: when to fire
  // next (to be armed once mutex_ is let go), while a call is lent or one
  // was lent since the last check; nothing once calls have stopped.
  std::optional<std::chrono::steady_clock::duration> next_timer(std::chrono::steady_clock::time_point now);
  void cancel(const Value& params);
  std::string answer(const Message& m);
  void finish(const std::shared_ptr<Pending>& p, std::string reply);
  bool take_if_cancelled(const std::shared_ptr<Pending>& p);

  ToolHost host_;
  MessageWriter writer_;
  LineReader reader_;  // only the thread that has the reading uses it
  std::chrono::microseconds spin_ = {};  // how long the next wait spins; as reader_
  const std::chrono::microseconds spin_for_;
  uint64_t* const spins_out_;
  WorkerPool& pool_;   // used only before the input ends
  const size_t max_calls_;
  Fd timer_;  // fires when a lent call may have kept the reading kLendFor
  Fd ended_event_;  // readable once the input has ended

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;  // the input ended, or the last call finished
  std::vector<std::shared_ptr<Pending>> pending_;
  std::deque<Call> queued_;  // calls read while max_calls_ ran
  size_t calls_running_ = 0;
  bool reading_free_ = true;  // no thread reads: at the start, or lent to a call
  bool lent_ = false;         // the reading is free because a call borrowed it
  std::chrono::steady_clock::time_point lent_at_;
  uint64_t lends_ = 0;            // calls lent the reading so far
  uint64_t lends_checked_ = 0;    // lends_ when the timer last fired
  // The timer is armed, or about to be by the thread that set this: only
  // the thread it wakes arms it again, or clears this to let it rest.
  bool timer_armed_ = false;
  bool waiting_to_read_ = false;  // a thread waits in take_reading
  bool input_ended_ = false;
};

Session::Session(const ServerHooks& hooks, int in_fd, int out_fd, const ServeOptions& options, WorkerPool& pool)
    : host_(hooks),
      writer_(out_fd),
      reader_(in_fd, options.max_line_bytes, options.stop_fd),
      spin_for_(options.spin_for),
      spins_out_(options.spins),
      pool_(pool),
      max_calls_(options.workers > 0 ? options.workers : 1),
      timer_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      ended_event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!timer_.valid() || !ended_event_.valid()) throw std::runtime_error("cannot create the host's timer");
}

bool runs_on_pool(const std::string& method) { return method == "tools/call" || method == "resources/read"; }

void Session::take_turns() {
  while (take_reading()) read();
}

bool Session::take_reading() {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_to_read_ = true;
  for (;;) {
    if (input_ended_) break;
    if (reading_free_ && (!lent_ || std::chrono::steady_clock::now() >= lent_at_ + kLendFor)) {
      reading_free_ = lent_ = false;
      waiting_to_read_ = false;
      return true;
    }
    lock.unlock();
    pollfd fds[2] = {{timer_.get(), POLLIN, 0}, {ended_event_.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    uint64_t fired;
    if (::read(timer_.get(), &fired, sizeof fired) != sizeof fired) {
      lock.lock();
      continue;
    }
    lock.lock();
    if (auto after = next_timer(std::chrono::steady_clock::now())) {
      lock.unlock();
      arm_timer(*after);
      lock.lock();
    }
  }
  waiting_to_read_ = false;
  return false;
}

void Session::read() {
  std::string line;
  for (;;) {
    LineReader::Status status = reader_.next(line, spin_);
    if (status == LineReader::Status::End || status == LineReader::Status::Stopped) break;
    spin_ = spin_after_line();
    if (status == LineReader::Status::TooLong) {
      send(error_reply(nullptr, RpcError{kInvalidRequest, "Invalid Request: message too large", std::nullopt}));
      continue;
    }
    std::optional<Call> call = on_line(line);
    if (call && !start(std::move(*call))) return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ended_ = true;
    if (spins_out_) *spins_out_ = reader_.spins();
  }
  const uint64_t one = 1;
  (void)!::write(ended_event_.get(), &one, sizeof one);
  changed_.notify_all();
}

std::chrono::microseconds Session::spin_after_line() const {
  return spin_after(writer_.last_sent(), std::chrono::steady_clock::now(), spin_for_);
}

void Session::wait_input_end() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return input_ended_; });
}

bool Session::wait_calls(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_running_ == 0; });
}

std::optional<Call> Session::on_line(const std::string& line) {
  if (line.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
  Message m = read_message(line);
  switch (m.kind) {
    case Message::Kind::Invalid:
      send(error_reply(m.id, m.error));
      break;
    case Message::Kind::Response:
      break;
    case Message::Kind::Notification:
      if (m.method == "notifications/cancelled") cancel(m.params);
      break;
    case Message::Kind::Request:
      return on_request(m);
  }
  return std::nullopt;
}

std::optional<Call> Session::on_request(Message& m) {
  if (!runs_on_pool(m.method)) {
    send(answer(m));
    return std::nullopt;
  }
  // Load here, where the reading is, so the module is loaded by one thread
  // and before any call can run.
  try {
    host_.ensure_loaded();
  } catch (const RpcError& e) {
    send(error_reply(m.id, e));
    return std::nullopt;
  }
  auto p = std::make_shared<Pending>();
  p->id = m.id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(p);
  }
  return Call{p, std::move(m)};
}

bool Session::start(Call call) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (calls_running_ == max_calls_) {
    queued_.push_back(std::move(call));
    return true;
  }
  ++calls_running_;
  if (!waiting_to_read_) {
    lock.unlock();
    pool_.submit([self = shared_from_this(), c = std::move(call)]() mutable { self->run_calls(std::move(c)); });
    return true;
  }
  reading_free_ = lent_ = true;
  lent_at_ = std::chrono::steady_clock::now();
  ++lends_;
  const bool arm = !std::exchange(timer_armed_, true);
  lock.unlock();
  if (arm) arm_timer(kLendFor);
  run_lent(std::move(call));
  lock.lock();
  const bool kept = reading_free_;  // nobody took it meanwhile
  if (kept) reading_free_ = lent_ = false;
  std::optional<Call> next = release_place();
  lock.unlock();
  if (!next) return kept;
  if (kept) {
    pool_.submit([self = shared_from_this(), c = std::move(*next)]() mutable { self->run_calls(std::move(c)); });
  } else {
    run_calls(std::move(*next));
  }
  return kept;
}

void Session::run_lent(Call call) {
  if (!take_if_cancelled(call.pending)) finish(call.pending, answer(call.message));
}

void Session::arm_timer(std::chrono::steady_clock::duration after) {
  // A zero it_value would disarm the timer instead.
  const auto ns = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(after).count());
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  timerfd_settime(timer_.get(), 0, &when, nullptr);
}

std::optional<std::chrono::steady_clock::duration> Session::next_timer(std::chrono::steady_clock::time_point now) {
  const bool streaming = lends_ != lends_checked_;
  lends_checked_ = lends_;
  if (reading_free_ && lent_ && now < lent_at_ + kLendFor) return lent_at_ + kLendFor - now;
  if (streaming) return std::chrono::steady_clock::duration(kLendFor);  // look again for the next call
  timer_armed_ = false;  // quiet: the next call arms it
  return std::nullopt;
}

void Session::run_calls(Call call) {
  for (;;) {
    if (!take_if_cancelled(call.pending)) finish(call.pending, answer(call.message));
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Call> next = release_place();
    if (!next) return;
    call = std::move(*next);
  }
}

std::optional<Call> Session::release_place() {
  if (!queued_.empty()) {
    Call next = std::move(queued_.front());
    queued_.pop_front();
    return next;
  }
  // Only the drain waits for the last call, and it starts once the input
  // has ended: before that a wake would find nothing to do.
  if (--calls_running_ == 0 && input_ended_) changed_.notify_all();
  return std::nullopt;
}

std::string Session::answer(const Message& m) {
  try {
    return result_reply_json(m.id, host_.handle(m.method, m.params));
  } catch (const RpcError& e) {
    return error_reply(m.id, e);
  } catch (const std::exception& e) {
    return error_reply(m.id, RpcError{kInternalError, std::string("Internal error: ") + e.what(), std::nullopt});
  } catch (...) {
    return error_reply(m.id, RpcError{kInternalError, "Internal error", std::nullopt});
  }
}

void Session::cancel(const Value& params) {
  const Value* id = params.get("requestId");
  if (!id) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& p : pending_)
    if (p->id == *id) p->cancelled = true;
}

bool Session::take_if_cancelled(const std::shared_ptr<Pending>& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!p->cancelled) return false;
  std::erase(pending_, p);
  return true;
}

void Session::finish(const std::shared_ptr<Pending>& p, std::string reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(pending_, p);
    if (p->cancelled) return;
  }
  send(std::move(reply));
}

}  // namespace

Drain serve_stdio(const ServerHooks& hooks, int in_fd, int out_fd, const ServeOptions& options) {
  // A client that goes away must not kill us with SIGPIPE mid-call; the
  // failed write is noticed and later replies are dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  WorkerPool pool(options.workers);
  auto session = std::make_shared<Session>(hooks, in_fd, out_fd, options, pool);
  std::thread turns[2];
  for (std::thread& t : turns) t = std::thread([session] { session->take_turns(); });
  session->wait_input_end();
  if (options.on_input_end) options.on_input_end();
  const bool complete = session->wait_calls(options.drain_limit) && pool.wait_idle(options.drain_limit);
  for (std::thread& t : turns) complete ? t.join() : t.detach();
  if (complete) return Drain::Complete;
  std::fprintf(stderr, "[velk-mcp-server] input ended; calls still running after %lld ms\n",
               static_cast<long long>(options.drain_limit.count()));
  return Drain::TimedOut;
}

}  // namespace velk::mcp
