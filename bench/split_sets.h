// The sets split into a tuning and a held-out part, as the quality benches
// and the answer-cut fit load them from bench/data.
#pragma once

#include <algorithm>
#include <map>
#include <string>

#include "core/json.h"
#include "split_quality.h"

namespace velk::bench {

// "YYYY-MM-DD" as days since 1970-01-01 (proleptic Gregorian).
inline double days_since_epoch(const std::string& date) {
  int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)), d = std::stoi(date.substr(8, 2));
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097.0 + doe - 719468.0;
}

// The shared-stacks set: 24 projects whose stacks overlap, each memory
// stored with its type as its tag.
inline SplitSet load_shared_stacks(const std::string& dir) {
  SplitSet s;
  s.title = "Shared stacks";
  s.kinds = {"paraphrase", "category", "symptom", "identifier", "temporal_or_multi", "control"};
  s.empty_kind = "unanswerable";
  for (const Value& v : read_jsonl(dir + "/shared_stacks_memories.jsonl"))
    s.docs.push_back(
        {v.get("id")->as_str(), v.get("project")->as_str(), v.get("text")->as_str(), List{v.get("type")->as_str()}});
  s.questions = read_split_questions(dir + "/shared_stacks_questions.jsonl", "project");
  return s;
}

// The long-conversations set: six multi-session conversations, each turn
// stored as a dialogue turn is ("Name: text").
inline SplitSet load_long_conversations(const std::string& dir) {
  SplitSet s;
  s.title = "Long conversations";
  s.kinds = {"single", "multi", "temporal", "update", "preference"};
  s.empty_kind = "adversarial";
  std::map<std::string, double> last_day;
  for (const Value& v : read_jsonl(dir + "/long_conversations_turns.jsonl")) {
    const double day = days_since_epoch(v.get("session_date")->as_str());
    s.docs.push_back({v.get("id")->as_str(), v.get("conversation")->as_str(),
                      v.get("speaker")->as_str() + ": " + v.get("text")->as_str(), List{}, day});
    double& last = last_day[s.docs.back().group];
    last = std::max(last, day);
  }
  for (SplitSet::Doc& d : s.docs) d.day -= last_day[d.group];
  s.questions = read_split_questions(dir + "/long_conversations_questions.jsonl", "conversation");
  return s;
}

}  // namespace velk::bench
