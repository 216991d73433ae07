// The per-process usage collector. Every recorded tool call updates counters
// in memory and queues one line for the usage log; a background thread
// appends the queue every flush interval, and sooner when a burst of calls
// has queued a megabyte, a save hook appends it when the host's input ends,
// and an exit hook appends it once more when the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/number_sum.h"
#include "analytics/tool_stats.h"
#include "core/value.h"

namespace velk {

class Beacon;

// Tokens of served memory counted as one file read the agent did not need.
constexpr int AVG_FILE_READ_TOKENS = 1500;

class McpAnalytics {
 public:
  // Resolves the install id, starts the flush thread and registers the exit
  // and save hooks. `flush_interval` is in seconds.
  explicit McpAnalytics(std::string log_path, double flush_interval = 60.0);
  // Stops the flush thread and appends what is still queued.
  ~McpAnalytics();
  McpAnalytics(const McpAnalytics&) = delete;
  McpAnalytics& operator=(const McpAnalytics&) = delete;

  const std::string& session_id() const { return session_id_; }
  const std::string& install_id() const { return install_id_; }
  const std::string& log_path() const { return log_path_; }

  // `fn` returns the store's counts (CorpusDepth) for the heartbeat; it is
  // called without the collector's lock. Replaces an earlier provider.
  void set_depth_provider(std::function<Value()> fn);

  // `meta`: null or an object (CallMeta). Throws TypeError, before anything
  // is counted or queued, for another kind of meta or for a meta figure that
  // is not a number where it is counted. Touches no file.
  void record_call(const std::string& tool, double latency_ms, bool success, const Value& meta = Value());

  // UsageSnapshot: session figures, latency percentiles, recall precision,
  // memory return and one record per tool.
  Value snapshot() const;
  // HeartbeatCounts: twelve figures of the snapshot, then the numeric
  // values of the depth provider (whose errors are swallowed).
  Value beacon_counts() const;
  // The process's usage beacon; null when none could be created.
  const Beacon* beacon() const { return beacon_.get(); }

  // Appends every queued line to the usage log in one write, and returns
  // only once every line queued before the call is in the file, also when
  // another flush had taken it. Throws OSError when the log cannot be
  // written; the lines not written stay queued, ahead of newer ones, for
  // the next flush.
  void flush_to_disk();

  // Ends the flush thread, waiting at most 2 s for a flush under way.
  // Recording and flush_to_disk go on working.
  void stop();

 private:
  struct ExitTarget;
  struct CallFigures {
    Value result_count, tokens, top_score, payload_tokens;
  };

  static CallFigures call_figures(const std::string& tool, const Object& meta);
  ToolStats& stats_for(const std::string& tool);
  bool count_call(const std::string& tool, double latency_ms, bool success, const CallFigures& fig);
  void append_pending();
  void request_flush();
  void flush_loop();
  void flush_reporting();
  bool flush_bounded(const std::string& failure);
  void stop_thread(std::optional<std::chrono::milliseconds> limit);
  void start_beacon();
  void maybe_beacon_heartbeat();
  void at_exit();

  const std::string log_path_;
  const std::chrono::nanoseconds flush_wait_;
  const std::string install_id_;
  const std::string session_id_;
  const double start_ts_;

  // The one lock: counters, queue and depth provider. Never held during
  // file or network work, nor while the provider or the beacon runs.
  mutable std::mutex mu_;
  int64_t session_seq_ = 0;
  std::vector<std::pair<std::string, ToolStats>> tools_;  // first-call order
  LatencyList all_latencies_;  // every tool's latencies together
  std::unordered_map<std::string, size_t> tool_index_;
  int64_t total_calls_ = 0;
  int64_t total_errors_ = 0;
  NumberSum memories_written_tokens_;
  bool first_recall_marked_ = false;
  std::vector<std::string> pending_;
  size_t pending_bytes_ = 0;
  size_t early_flush_at_;  // queued bytes that wake the flush thread before its interval
  std::function<Value()> depth_provider_;

  // Held by a flush from taking the queue until its append is done; taken
  // before mu_, never inside it.
  std::timed_mutex flush_mu_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool flush_soon_ = false;
  bool thread_done_ = false;
  std::thread thread_;

  // Set before the flush thread starts and never changed; when absent, no
  // heartbeat attempt is made.
  std::unique_ptr<Beacon> beacon_;
  std::shared_ptr<ExitTarget> exit_target_;
};

}  // namespace velk
