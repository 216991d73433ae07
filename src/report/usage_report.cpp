/*
 * Folds usage-log entries into running per-tool and per-session accumulators, then turns them into
 * the report mapping on demand. UsageReport::add routes each entry through tool_for and
 * add_to_session. Those use GroupIndex to map a tool name or session id to a slot in vectors kept
 * in first-appearance order, while tenants and installs are only counted. build then derives
 * rates, means and latency percentiles from those slots, and sessions_in_order and tool_records
 * fix the output order. build is const, so more entries can be added after a build and the report
 * built again.
 */
#include "report/usage_report.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "analytics/percentile.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"

namespace velk {
namespace {

// A figure of an entry: `fallback` when the key is missing, true and false
// as 1 and 0; any other kind cannot be counted.
Value number_at(const Value& entry, const char* key, Value fallback) {
  const Value* v = entry.get(key);
  if (!v) return fallback;
  if (v->is_bool()) return Value(v->as_bool() ? 1 : 0);
  if (!v->is_number()) throw TypeError(std::string("'") + key + "' must be a number, not " + v->type_name());
  return *v;
}

// A non-empty value, as the statistics count tenants and install ids.
bool non_empty(const Value* v) { return v && v->truthy(); }

// Dividing by at least 1 keeps an empty whole from dividing by zero: ratio(0, 0) is 0 and ratio(3,
// 0) is 3, while ratio(3, 4) is 0.75.
double ratio(double part, double whole) { return part / std::max(whole, 1.0); }

// Example: 4500 served tokens at kReportFileReadTokens of 1500 give 3.0 avoided file reads.
double file_reads(const NumberSum& tokens) { return round_to(tokens.as_double() / kReportFileReadTokens, 1); }

// Nothing written gives 0.0 instead of a ratio over a floor of 1; 3000 tokens served against 1200
// written give 2.5.
double write_to_read(const NumberSum& served, const NumberSum& written) {
  return written.as_double() > 0 ? round_to(ratio(served.as_double(), written.as_double()), 2) : 0.0;
}

}  // namespace

// Example: scores summing to 2.5 over 3 entries give 0.833.
double UsageReport::TopScores::mean() const {
  return count == 0 ? 0.0 : round_to(sum / static_cast<double>(count), 3);
}

// Texts and other kinds live in separate maps, so the text "1" and the number 1 are two groups
// even though the number's JSON text is also 1. The transparent hash lets a text be looked up by
// string_view without building a std::string key. A new value takes `next`, so callers pass their
// vector's size to get dense indexes, while tenants_ and installs_ pass 0 and use only size().
size_t GroupIndex::find_or_add(const Value& v, size_t next, const char* key) {
  if (v.is_list() || v.is_object()) {
    throw TypeError(std::string("'") + key + "' cannot be grouped: unhashable type: '" + v.type_name() + "'");
  }
  if (v.is_str()) {
    auto it = texts_.find(std::string_view(v.as_str()));
    return it != texts_.end() ? it->second : texts_.emplace(v.as_str(), next).first->second;
  }
  return others_.try_emplace(to_json(v), next).first->second;
}

UsageReport::Tool& UsageReport::tool_for(const Value& name) {
  // A first-seen tool gets a group number equal to tools_.size(), which is how it is told apart
  // and appended; a non-text name is stored under its JSON text.
  const size_t i = tool_index_.find_or_add(name, tools_.size(), "tool");
  if (i == tools_.size()) tools_.emplace_back(name.is_str() ? name.as_str() : to_json(name), Tool{});
  return tools_[i].second;
}

// Uses the same index test as tool_for. first_ts starts at infinity so the first timed entry
// always lowers it, and a session with no timed entry keeps infinity and so sorts last.
UsageReport::Session& UsageReport::session_for(const Value& id) {
  const size_t i = session_index_.find_or_add(id, sessions_.size(), "session_id");
  if (i == sessions_.size()) {
    sessions_.emplace_back();
    sessions_.back().id = id;
    sessions_.back().first_ts = std::numeric_limits<double>::infinity();
  }
  return sessions_[i];
}

void UsageReport::add(const Value& entry) {
  // A missing tool counts under the text "unknown"; only the exact texts "recall" and "remember"
  // unlock the recall and write figures.
  if (!entry.is_object()) throw TypeError(std::string("an entry must be a dict, not ") + entry.type_name());
  const Value* name = entry.get("tool");
  const bool recall = name && name->is_str() && name->as_str() == "recall";
  const bool write = name && name->is_str() && name->as_str() == "remember";

  Tool& t = tool_for(name ? *name : Value("unknown"));
  t.calls += 1;
  // A missing latency still records 0, so every call adds exactly one latency and build can
  // reserve total_calls_ slots.
  t.latencies.push_back(number_at(entry, "latency_ms", 0).as_double());
  total_calls_ += 1;
  // Only a present, falsy ok counts as an error; an entry without ok counts as a success.
  const Value* ok = entry.get("ok");
  if (ok && !ok->truthy()) {
    t.errors += 1;
    total_errors_ += 1;
  }
  // Tenants and installs are only counted as distinct groups; empty values are left out of the
  // counts.
  if (const Value* tenant = entry.get("tenant"); non_empty(tenant)) tenants_.find_or_add(*tenant, 0, "tenant");
  if (const Value* id = entry.get("install_id"); non_empty(id)) installs_.find_or_add(*id, 0, "install_id");
  if (recall) {
    const Value rc = number_at(entry, "result_count", 0);
    t.result_count_sum.add(rc);
    t.tokens_served.add(number_at(entry, "tokens", 0));
    // A recall with result_count 0 still adds its tokens and its call but does not count as a
    // recall with results; a top score of 0 or less is left out of the mean.
    if (rc.as_double() > 0) t.recalls_with_results += 1;
    const double top = number_at(entry, "top_score", 0.0).as_double();
    if (top > 0) t.top_scores.add(top);
  }
  if (write) t.payload_tokens.add(number_at(entry, "payload_tokens", 0));
  add_to_session(entry, recall, write);
}

// An entry without `ts` counts in its session but does not stretch the
// session's span back to the epoch.
void UsageReport::add_to_session(const Value& entry, bool recall, bool write) {
  // Entries without session_id share one session keyed by the text "unknown".
  const Value* id = entry.get("session_id");
  Session& s = session_for(id ? *id : Value("unknown"));
  s.calls += 1;
  if (entry.get("ts")) {
    // A present ts that is neither a number nor a bool makes number_at throw TypeError.
    const double ts = number_at(entry, "ts", 0).as_double();
    if (ts < s.first_ts) s.first_ts = ts;
    if (ts > s.last_ts) s.last_ts = ts;
  }
  // The last non-empty install_id seen wins; a session that never has one keeps the empty text.
  if (const Value* install = entry.get("install_id"); non_empty(install) && !(s.install_id == *install)) {
    s.install_id = *install;
  }
  if (recall) {
    s.recalls += 1;
    if (number_at(entry, "result_count", 0).as_double() > 0) s.recall_hits += 1;
    s.recall_tokens.add(number_at(entry, "tokens", 0));
    const double top = number_at(entry, "top_score", 0.0).as_double();
    if (top > 0) s.top_scores.add(top);
  }
  if (write) {
    s.writes += 1;
    s.write_tokens.add(number_at(entry, "payload_tokens", 0));
  }
}

// Earliest first; sessions that start together keep their first appearance.
std::vector<const UsageReport::Session*> UsageReport::sessions_in_order() const {
  // The pointers aim into sessions_, so they hold only while no session is added.
  std::vector<const Session*> order;
  order.reserve(sessions_.size());
  for (const Session& s : sessions_) order.push_back(&s);
  std::stable_sort(order.begin(), order.end(),
                   [](const Session* a, const Session* b) { return a->first_ts < b->first_ts; });
  return order;
}

// duration_s is at least 0.001 before rounding, so a single-timestamp session is never negative,
// and a session with no ts (first_ts infinity, last_ts 0) falls to that floor too. Example: ts 100
// and 160.4 give 60.4; 3 hits in 4 recalls give 75.0 percent.
Value UsageReport::session_record(const Session& s) {
  return Object{
      {"session_id", s.id},
      {"install_id", s.install_id},
      {"duration_s", round_to(std::max(s.last_ts - s.first_ts, 0.001), 1)},
      {"calls", s.calls},
      {"recalls", s.recalls},
      {"recall_hits", s.recall_hits},
      {"recall_hit_rate_pct", round_to(ratio(s.recall_hits, s.recalls) * 100, 1)},
      {"recall_tokens", s.recall_tokens.value()},
      {"avg_top_score", s.top_scores.mean()},
      {"writes", s.writes},
      {"write_tokens", s.write_tokens.value()},
      {"est_file_reads_avoided", file_reads(s.recall_tokens)},
      {"write_to_read_ratio", write_to_read(s.recall_tokens, s.write_tokens)},
  };
}

// Each record is built and handed to `each` in turn, so only one record exists at a time.
void UsageReport::for_each_session(const std::function<void(const Value&)>& each) const {
  for (const Session* s : sessions_in_order()) each(session_record(*s));
}

Value UsageReport::session_stats(size_t listed) const {
  const std::vector<const Session*> order = sessions_in_order();
  List records;
  // listed caps the list to the earliest sessions; the default maximum lists all of them.
  for (size_t i = 0; i < order.size() && i < listed; ++i) records.push_back(session_record(*order[i]));
  return Object{{"total_sessions", sessions_.size()}, {"sessions", std::move(records)}};
}

Value UsageReport::tool_records() const {
  std::vector<const std::pair<std::string, Tool>*> order;
  for (const auto& entry : tools_) order.push_back(&entry);
  // Busiest tools come first; tools with equal call counts keep their first-appearance order.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.calls > b->second.calls; });
  Object records;
  for (const auto* entry : order) {
    const auto& [name, t] = *entry;
    // A sorted copy feeds the percentiles and leaves the stored latencies in entry order. Every
    // stored tool has at least one call, so the average never divides by zero.
    std::vector<double> sorted = t.latencies;
    std::sort(sorted.begin(), sorted.end());
    const double sum = std::accumulate(sorted.begin(), sorted.end(), 0.0);
    Object r{
        {"calls", t.calls},
        {"errors", t.errors},
        {"avg_latency_ms", round_to(sum / static_cast<double>(sorted.size()), 1)},
        {"p50_latency_ms", round_to(percentile(sorted, 50), 1)},
        {"p99_latency_ms", round_to(percentile(sorted, 99), 1)},
    };
    const double calls = static_cast<double>(t.calls);
    // Recall rates use every call of the recall tool as the denominator: for example, 3 calls with
    // results out of 4 give 75.0.
    if (name == "recall") {
      r.set("total_results", t.result_count_sum.value());
      r.set("tokens_served", t.tokens_served.value());
      r.set("recalls_with_results", t.recalls_with_results);
      r.set("recall_hit_rate", round_to(ratio(t.recalls_with_results, calls) * 100, 1));
      r.set("avg_results_per_recall", round_to(ratio(t.result_count_sum.as_double(), calls), 1));
      r.set("avg_top_score", t.top_scores.mean());
    }
    if (name == "remember") {
      // Every remember call counts as one memory written.
      r.set("memories_written", t.calls);
      r.set("memories_written_tokens", t.payload_tokens.value());
    }
    records.set(name, std::move(r));
  }
  return records;
}

Value UsageReport::build(size_t listed) const {
  // A tool never seen resolves to the empty static kNone, so its recall or remember figures read
  // as zeros instead of failing the lookup.
  static const Tool kNone;
  auto tool_named = [&](const char* name) -> const Tool& {
    for (const auto& [n, t] : tools_) {
      if (n == name) return t;
    }
    return kNone;
  };
  const Tool& recall = tool_named("recall");
  const Tool& remember = tool_named("remember");

  // All tools' latencies merged and sorted give the all-tool percentiles. Error rate example: 1
  // error in 3 calls gives 33.33.
  std::vector<double> all;
  all.reserve(total_calls_);
  for (const auto& [name, t] : tools_) all.insert(all.end(), t.latencies.begin(), t.latencies.end());
  std::sort(all.begin(), all.end());
  const double recalls = static_cast<double>(recall.calls);
  return Object{
      {"total_calls", total_calls_},
      {"total_errors", total_errors_},
      {"error_rate", round_to(ratio(total_errors_, total_calls_) * 100, 2)},
      {"unique_tenants", tenants_.size()},
      {"unique_installs", installs_.size()},
      {"all_tool_p50_ms", round_to(percentile(all, 50), 1)},
      {"all_tool_p99_ms", round_to(percentile(all, 99), 1)},
      {"recall_precision",
       Object{
           {"hit_rate_pct", round_to(ratio(recall.recalls_with_results, recalls) * 100, 1)},
           {"avg_top_score", recall.top_scores.mean()},
           {"avg_results_per_recall", round_to(ratio(recall.result_count_sum.as_double(), recalls), 1)},
           {"total_recalls", recall.calls},
           {"recalls_with_results", recall.recalls_with_results},
       }},
      {"memory_roi",
       Object{
           {"tokens_served_from_recall", recall.tokens_served.value()},
           {"memories_written", remember.calls},
           {"memories_written_tokens", remember.payload_tokens.value()},
           {"est_file_reads_avoided", file_reads(recall.tokens_served)},
           {"write_to_read_ratio", write_to_read(recall.tokens_served, remember.payload_tokens)},
       }},
      {"sessions", session_stats(listed)},
      {"tools", tool_records()},
  };
}

// Reports a whole list in one pass, with every session listed.
Value build_report(const List& entries) {
  UsageReport report;
  for (const Value& e : entries) report.add(e);
  return report.build();
}

}  // namespace velk
