// The read side of the collector: the usage snapshot and the heartbeat
// counts built from it.
#include <algorithm>
#include <numeric>

#include "analytics/mcp_analytics.h"
#include "analytics/percentile.h"
#include "analytics/tool_classes.h"
#include "core/wall_clock.h"
#include "beacon/beacon.h"
#include "core/text_form.h"

namespace velk {
namespace {

// Sums over the recall tools, in tool order.
struct RecallSums {
  int64_t calls = 0;
  int64_t hits = 0;
  NumberSum tokens_served;
  NumberSum results;
  std::vector<double> top_scores;
};

// The average latency is latency_sum divided by calls, or 0 for a tool with no calls; a sum of 30
// over 4 calls gives 7.5. The percentiles come from the sorted latency sample, and every value is
// rounded to one place.
Object tool_record(const ToolStats& s) {
  const std::vector<double>& sorted = s.latencies.sorted();
  const double avg = s.calls ? s.latency_sum / static_cast<double>(s.calls) : 0.0;
  return Object{
      {"calls", s.calls},
      {"errors", s.errors},
      {"avg_latency_ms", round_to(avg, 1)},
      {"p50_latency_ms", round_to(percentile(sorted, 50), 1)},
      {"p99_latency_ms", round_to(percentile(sorted, 99), 1)},
      {"max_latency_ms", round_to(s.latency_max, 1)},
  };
}

Object recall_precision(const RecallSums& r) {
  // Clamped to at least 1 so no division below can divide by zero; the r.calls > 0 checks still
  // report 0.0 when there were no recalls. With 3 hits in 4 calls, hit_rate_pct is 75.0.
  const double recalls = static_cast<double>(std::max<int64_t>(r.calls, 1));
  double avg_top = 0.0;
  if (!r.top_scores.empty()) {
    const double sum = std::accumulate(r.top_scores.begin(), r.top_scores.end(), 0.0);
    // The mean of every top score recorded by every recall tool, to three places; it stays 0.0
    // when none were recorded.
    avg_top = round_to(sum / static_cast<double>(r.top_scores.size()), 3);
  }
  return Object{
      {"hit_rate_pct", r.calls > 0 ? round_to(static_cast<double>(r.hits) / recalls * 100, 1) : 0.0},
      {"avg_top_score", avg_top},
      {"avg_results_per_recall", r.calls > 0 ? round_to(r.results.as_double() / recalls, 1) : 0.0},
      {"total_recalls", r.calls},
      {"recalls_with_results", r.hits},
  };
}

Object memory_roi(const RecallSums& r, int64_t memories_written, const NumberSum& written_tokens) {
  // Tokens served divided by AVG_FILE_READ_TOKENS gives the estimate of file reads avoided. The
  // ratio is served over written, so 900 served and 300 written give 3.0, and it is 0.0 when
  // nothing was written.
  const double served = r.tokens_served.as_double();
  const double written = written_tokens.as_double();
  return Object{
      {"tokens_served_from_recall", r.tokens_served.value()},
      {"memories_written", memories_written},
      {"memories_written_tokens", written_tokens.value()},
      {"est_file_reads_avoided", round_to(served / AVG_FILE_READ_TOKENS, 1)},
      {"write_to_read_ratio", written > 0 ? round_to(served / std::max(written, 1.0), 2) : 0.0},
  };
}

}  // namespace

Value McpAnalytics::snapshot() const {
  // One lock covers the whole read, so the records, the totals and the latencies all come from a
  // single state.
  std::lock_guard<std::mutex> lock(mu_);
  Object tools;
  RecallSums recall;
  int64_t memories_written = 0;
  for (const auto& [name, s] : tools_) {
    Object record = tool_record(s);
    // A recall tool adds its counters to the shared sums and gets extra fields in its own record.
    // This check and the write check below are independent, so a tool matching both gets both.
    if (is_recall_tool(name)) {
      recall.calls += s.calls;
      recall.hits += s.recall_hits;
      recall.tokens_served.add(s.tokens_served.value());
      recall.results.add(s.result_count_sum.value());
      recall.top_scores.insert(recall.top_scores.end(), s.top_scores.begin(), s.top_scores.end());
      record.set("tokens_served", s.tokens_served.value());
      record.set("total_results", s.result_count_sum.value());
      record.set("recall_hits", s.recall_hits);
    }
    if (is_write_tool(name)) {
      memories_written += s.calls;
      record.set("memories_written", s.calls);
    }
    tools.set(name, std::move(record));
  }
  const std::vector<double>& all_latencies = all_latencies_.sorted();

  // calls_per_minute divides by at least 0.01 minutes, so a session under 0.6 s still gets a
  // finite rate; 30 calls over 120 s give 15.0.
  const double duration = round_to(epoch_seconds() - start_ts_, 1);
  const double calls = static_cast<double>(total_calls_);
  // error_rate is a percentage of calls, so 2 errors in 50 calls give 4.0; with no calls the
  // divisor is 1, giving 0.
  return Object{
      {"session_id", session_id_},
      {"install_id", install_id_},
      {"session_duration_s", duration},
      {"session_calls", total_calls_},
      {"calls_per_minute", round_to(calls / std::max(duration / 60, 0.01), 1)},
      {"total_calls", total_calls_},
      {"total_errors", total_errors_},
      {"error_rate", round_to(static_cast<double>(total_errors_) / std::max(calls, 1.0) * 100, 2)},
      {"all_tool_p50_ms", round_to(percentile(all_latencies, 50), 1)},
      {"all_tool_p99_ms", round_to(percentile(all_latencies, 99), 1)},
      {"recall_precision", recall_precision(recall)},
      {"memory_roi", memory_roi(recall, memories_written, memories_written_tokens_)},
      {"tools", std::move(tools)},
  };
}

Value McpAnalytics::beacon_counts() const {
  // snapshot() takes mu_ itself, so mu_ must not be held here. The lock is taken again below only
  // to copy the provider. Every key read next is set by snapshot(), so the dereferences find
  // values.
  const Value snap = snapshot();
  const Value& rp = *snap.get("recall_precision");
  const Value& roi = *snap.get("memory_roi");
  Object counts{
      {"calls", *snap.get("total_calls")},
      {"errors", *snap.get("total_errors")},
      {"tools", snap.get("tools")->as_object().size()},
      {"sessions", 1},
      {"recall_hits", *rp.get("recalls_with_results")},
      {"total_recalls", *rp.get("total_recalls")},
      {"recall_hit_rate", *rp.get("hit_rate_pct")},
      {"avg_top_score", *rp.get("avg_top_score")},
      {"tokens_served", *roi.get("tokens_served_from_recall")},
      {"memories_written", *roi.get("memories_written")},
      {"write_to_read_ratio", *roi.get("write_to_read_ratio")},
      {"file_reads_avoided", *roi.get("est_file_reads_avoided")},
  };

  std::function<Value()> provider;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The provider is copied under the lock and called after the lock is released, so it runs
    // without mu_ held.
    provider = depth_provider_;
  }
  if (!provider) return counts;
  // The store's counts are best effort: whatever the provider does, the
  // heartbeat goes on with what was merged.
  try {
    const Value depth = provider();
    if (depth.is_object()) {
      for (const auto& [key, value] : depth.as_object()) {
        // Only numeric members are merged, and each one replaces a count of the same key.
        if (value.is_number()) counts.set(key, value);
      }
    }
  } catch (const std::exception&) {
  }
  return counts;
}

// The counts, and with them the store's depth, are asked for only when the
// beacon is about to send: a heartbeat that is not due, or a beacon that
// sends nothing, never opens the store or starts a daemon.
void McpAnalytics::maybe_beacon_heartbeat() {
  if (!beacon_) return;
  try {
    // Any exception from the beacon is swallowed, so recording a call never fails because of
    // telemetry.
    beacon_->heartbeat([this] { return beacon_counts(); });
  } catch (const std::exception&) {
  }
}

}  // namespace velk
