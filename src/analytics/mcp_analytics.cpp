#include "analytics/mcp_analytics.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "analytics/install_id.h"
#include "analytics/log_append.h"
#include "analytics/random_id.h"
#include "analytics/tool_classes.h"
#include "analytics/usage_log_entry.h"
#include "core/wall_clock.h"
#include "beacon/beacon.h"
#include "core/errors.h"
#include "core/exit_hooks.h"

namespace velk {

// Linux keeps 15 characters of a thread name; "velk-mcp-analytics" does not fit.
constexpr char kThreadName[] = "velk-mcp-analyt";
constexpr std::chrono::seconds kStopWait{2};
// A server taking thousands of calls a second would otherwise hold a minute
// of lines, hundreds of megabytes, until the next interval.
constexpr size_t kEarlyFlushBytes = size_t{1} << 20;

// The exit hook outlives any collector, so it reaches one through this
// target, which the destructor clears.
struct McpAnalytics::ExitTarget {
  std::mutex mu;
  McpAnalytics* self;
  explicit ExitTarget(McpAnalytics* s) : self(s) {}
  void run() {
    std::lock_guard<std::mutex> lock(mu);
    if (self) self->at_exit();
  }
  void save() {
    std::lock_guard<std::mutex> lock(mu);
    if (self) self->flush_bounded("could not append to the usage log, lines kept for the next flush: ");
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    self = nullptr;
  }
};

namespace {

std::chrono::nanoseconds wait_of(double seconds) {
  double s = seconds > 0 ? std::min(seconds, 1e9) : 0.0;  // NaN waits not at all
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

void report(const std::string& what) {
  std::string line = "[velk-mcp-server] " + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// A meta figure that the counters add or compare; 0 when missing.
Value figure(const Object& meta, const char* key) {
  const Value* v = meta.find(key);
  if (!v) return Value(0);
  if (!v->is_number()) {
    throw TypeError(std::string("meta '") + key + "' must be a number, not " + v->type_name());
  }
  return *v;
}

size_t whole_lines(const std::vector<std::string>& lines, size_t bytes) {
  size_t n = 0, end = 0;
  while (n < lines.size() && (end += lines[n].size() + 1) <= bytes) ++n;
  return n;
}

}  // namespace

McpAnalytics::McpAnalytics(std::string log_path, double flush_interval)
    : log_path_(std::move(log_path)),
      flush_wait_(wait_of(flush_interval)),
      install_id_(resolve_install_id()),
      session_id_(uuid4()),
      start_ts_(epoch_seconds()),
      early_flush_at_(kEarlyFlushBytes),
      exit_target_(std::make_shared<ExitTarget>(this)) {
  start_beacon();  // before the flush thread, which reads beacon_ without a lock
  thread_ = std::thread([this] { flush_loop(); });
  try {
    register_exit_hook([target = exit_target_] { target->run(); });
    register_save_hook([target = exit_target_] { target->save(); });
  } catch (...) {
    stop_thread(std::nullopt);
    throw;
  }
}

// Without a beacon the collector works on: nothing of it may fail a server.
void McpAnalytics::start_beacon() {
  try {
    auto beacon = std::make_unique<Beacon>(install_id_);
    beacon->activation();
    beacon_ = std::move(beacon);
  } catch (const std::exception&) {
  }
}

McpAnalytics::~McpAnalytics() {
  exit_target_->clear();
  stop_thread(std::nullopt);
  flush_reporting();
}

void McpAnalytics::set_depth_provider(std::function<Value()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  depth_provider_ = std::move(fn);
}

McpAnalytics::CallFigures McpAnalytics::call_figures(const std::string& tool, const Object& meta) {
  const bool recall = is_recall_tool(tool);
  const bool write = is_write_tool(tool);
  return {figure(meta, "result_count"), figure(meta, "tokens"),
          recall ? figure(meta, "top_score") : Value(0.0), write ? figure(meta, "payload_tokens") : Value(0)};
}

void McpAnalytics::record_call(const std::string& tool, double latency_ms, bool success, const Value& meta) {
  if (!meta.is_null() && !meta.is_object()) {
    throw TypeError(std::string("meta must be a dict or None, not ") + meta.type_name());
  }
  static const Object kNoMeta;
  const Object& m = meta.is_object() ? meta.as_object() : kNoMeta;
  const CallFigures fig = call_figures(tool, m);

  int64_t seq;
  {
    std::lock_guard<std::mutex> lock(mu_);
    seq = ++session_seq_;
  }
  std::string line = usage_log_line({session_id_, seq, tool, latency_ms, success, install_id_}, m);
  bool marked_first_recall, flush_soon = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    marked_first_recall = count_call(tool, latency_ms, success, fig);
    pending_bytes_ += line.size() + 1;
    pending_.push_back(std::move(line));
    if (pending_bytes_ >= early_flush_at_) {
      flush_soon = true;
      early_flush_at_ = pending_bytes_ + kEarlyFlushBytes;  // a failing log is not retried every call
    }
  }
  if (flush_soon) request_flush();
  if (marked_first_recall && beacon_) {
    try {
      beacon_->mark_first_recall();
    } catch (const std::exception&) {
    }
  }
}

ToolStats& McpAnalytics::stats_for(const std::string& tool) {
  auto [it, fresh] = tool_index_.try_emplace(tool, tools_.size());
  if (fresh) tools_.emplace_back(tool, ToolStats{});
  return tools_[it->second].second;
}

// Under mu_. Returns whether this call is the process's first recall with
// results, which the beacon is told about once the lock is released.
bool McpAnalytics::count_call(const std::string& tool, double latency_ms, bool success, const CallFigures& fig) {
  ToolStats& s = stats_for(tool);
  s.calls += 1;
  s.latency_sum += latency_ms;
  s.latencies.add(latency_ms);
  all_latencies_.add(latency_ms);
  if (latency_ms > s.latency_max) s.latency_max = latency_ms;
  if (!success) {
    s.errors += 1;
    total_errors_ += 1;
  }
  s.result_count_sum.add(fig.result_count);
  s.tokens_served.add(fig.tokens);
  total_calls_ += 1;
  if (is_write_tool(tool)) memories_written_tokens_.add(fig.payload_tokens);
  if (!is_recall_tool(tool)) return false;

  // Recall figures follow the meta, not success: a failed recall that
  // reports records still counts as a hit.
  const bool hit = fig.result_count.as_double() > 0;
  if (hit) s.recall_hits += 1;
  if (fig.top_score.as_double() > 0) s.top_scores.push_back(fig.top_score.as_double());
  if (!hit || first_recall_marked_) return false;
  first_recall_marked_ = true;
  return true;
}

void McpAnalytics::flush_to_disk() {
  std::lock_guard<std::timed_mutex> flushing(flush_mu_);
  append_pending();
}

// Under flush_mu_, so a flush that finds the queue empty knows that the
// lines an earlier flush took are in the file already.
void McpAnalytics::append_pending() {
  std::vector<std::string> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty()) return;
    batch.swap(pending_);
    pending_bytes_ = 0;
    early_flush_at_ = kEarlyFlushBytes;
  }
  std::string data;
  for (const std::string& line : batch) {
    data += line;
    data += '\n';
  }
  std::string error;
  const size_t written = append_to_log(log_path_, data, error);
  if (error.empty()) return;

  const size_t done = whole_lines(batch, written);
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto line = batch.begin() + done; line != batch.end(); ++line) pending_bytes_ += line->size() + 1;
    early_flush_at_ = pending_bytes_ + kEarlyFlushBytes;
    pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin() + done),
                    std::make_move_iterator(batch.end()));
  }
  throw OSError(error);
}

// The flush thread and the exit hook go on after a failed append: the lines
// stay queued and the next flush tries again.
void McpAnalytics::flush_reporting() {
  try {
    flush_to_disk();
  } catch (const std::exception& e) {
    report(std::string("could not append to the usage log, lines kept for the next flush: ") + e.what());
  }
}

void McpAnalytics::request_flush() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    flush_soon_ = true;
  }
  stop_cv_.notify_all();
}

// Each interval appends the queue and tries a heartbeat; a flush asked for
// in between appends only and leaves the interval's rhythm as it was.
void McpAnalytics::flush_loop() {
  pthread_setname_np(pthread_self(), kThreadName);
  std::unique_lock<std::mutex> lock(stop_mu_);
  auto due = std::chrono::steady_clock::now() + flush_wait_;
  for (;;) {
    stop_cv_.wait_until(lock, due, [this] { return stopping_ || flush_soon_; });
    if (stopping_) break;
    flush_soon_ = false;
    const bool interval = std::chrono::steady_clock::now() >= due;
    lock.unlock();
    flush_reporting();
    if (interval) maybe_beacon_heartbeat();
    lock.lock();
    if (interval) due = std::chrono::steady_clock::now() + flush_wait_;
  }
  thread_done_ = true;
  stop_cv_.notify_all();
}

void McpAnalytics::stop() { stop_thread(kStopWait); }

// Without a limit it waits for the thread to end; with one it returns after
// the limit even when a flush is still under way, leaving the thread be.
void McpAnalytics::stop_thread(std::optional<std::chrono::milliseconds> limit) {
  std::thread ended;
  {
    std::unique_lock<std::mutex> lock(stop_mu_);
    stopping_ = true;
    stop_cv_.notify_all();
    auto done = [this] { return thread_done_; };
    if (!limit) {
      stop_cv_.wait(lock, done);
    } else if (!stop_cv_.wait_for(lock, *limit, done)) {
      return;
    }
    ended = std::move(thread_);
  }
  if (ended.joinable()) ended.join();
}

// For the host's way out, where a flush stuck in a write must not hold the
// process: false when no flush could start within kStopWait. A failed
// append is reported, its lines stay queued.
bool McpAnalytics::flush_bounded(const std::string& failure) {
  std::unique_lock<std::timed_mutex> flushing(flush_mu_, kStopWait);
  if (!flushing) return false;
  try {
    append_pending();
  } catch (const std::exception& e) {
    report(failure + e.what());
  }
  return true;
}

// Stops the flush thread first, so the process never ends while it is
// between flushes, then makes the last heartbeat attempt and append. A
// flush stuck in a write holds the process back at most kStopWait more.
void McpAnalytics::at_exit() {
  stop_thread(kStopWait);
  maybe_beacon_heartbeat();
  if (!flush_bounded("could not append to the usage log at exit: ")) {
    report("a flush of the usage log is still under way at exit; lines queued since stay unwritten");
  }
  // A send cut off by the process's end could run into the TLS library's
  // own exit clean-up; give it its time-out, never more.
  if (beacon_) beacon_->wait_for_sends(kStopWait);
}

}  // namespace velk
