// The usage report: the usage log's entries of a time window folded into
// one mapping of totals, error rate, latency percentiles, recall precision,
// memory return, per-session and per-tool figures.
//
// Entries are folded as they are read, so a log of any length is reported
// in one pass holding only what the figures need: every latency (for the
// percentiles), and one small accumulator per session and per tool.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/number_sum.h"
#include "core/value.h"

namespace velk {

// Tokens of served memory counted as one file read the agent did not need.
constexpr int kReportFileReadTokens = 1500;

// Calls `keep` with every entry of the log at `path` whose `ts` (0 when
// missing) is at least `since_ts`, in file order. Blank lines and lines that
// are not one JSON object (torn, foreign) are skipped. Nothing at `path`
// gives no entry; an unreadable path throws OSError.
void load_entries(const std::string& path, double since_ts, const std::function<void(const Value&)>& keep);

// Groups entries by a value: texts by their bytes, other kinds by their
// JSON text, lists and objects refused (they cannot be a group).
class GroupIndex {
 public:
  // The group number of `v`, or `next` for a value met the first time.
  size_t find_or_add(const Value& v, size_t next, const char* key);
  size_t size() const { return texts_.size() + others_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, size_t, Hash, std::equal_to<>>;
  Map texts_, others_;
};

class UsageReport {
 public:
  // Folds one entry in. Throws TypeError for a value of a kind the figures
  // cannot count (a text `ts`, a list `tool`, ...).
  void add(const Value& entry);
  size_t entries() const { return total_calls_; }
  // The report mapping of the entries added so far. Its session list holds
  // the first `listed` records (all by default); `total_sessions` counts
  // every session.
  Value build(size_t listed = std::numeric_limits<size_t>::max()) const;
  // Calls `each` with every session record, in the report's order, one at a
  // time: the list of them need not be held whole.
  void for_each_session(const std::function<void(const Value&)>& each) const;

 private:
  // The positive top scores: their sum, added in entry order, and count.
  struct TopScores {
    double sum = 0.0;
    int64_t count = 0;
    void add(double score) {
      sum += score;
      count += 1;
    }
    double mean() const;  // rounded to 3 places; 0.0 without a score
  };
  struct Tool {
    int64_t calls = 0, errors = 0, recalls_with_results = 0;
    std::vector<double> latencies;
    NumberSum result_count_sum, tokens_served, payload_tokens;
    TopScores top_scores;
  };
  struct Session {
    Value id;
    int64_t calls = 0, recalls = 0, recall_hits = 0, writes = 0;
    double first_ts, last_ts = 0.0;
    Value install_id = "";
    NumberSum recall_tokens, write_tokens;
    TopScores top_scores;
  };

  Tool& tool_for(const Value& name);
  Session& session_for(const Value& id);
  void add_to_session(const Value& entry, bool recall, bool write);
  Value tool_records() const;
  std::vector<const Session*> sessions_in_order() const;
  static Value session_record(const Session& s);
  Value session_stats(size_t listed) const;

  size_t total_calls_ = 0;
  int64_t total_errors_ = 0;
  std::vector<std::pair<std::string, Tool>> tools_;  // first-appearance order
  GroupIndex tool_index_;
  std::vector<Session> sessions_;  // first-appearance order
  GroupIndex session_index_;
  GroupIndex tenants_, installs_;
};

// The report of a list of entries.
Value build_report(const List& entries);

}  // namespace velk
