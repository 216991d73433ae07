// The sets split into a tuning and a held-out part, as the quality benches
// and the answer-cut fit load them from bench/data.
#pragma once

#include <string>

#include "core/json.h"
#include "split_quality.h"

namespace velk::bench {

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
  for (const Value& v : read_jsonl(dir + "/long_conversations_turns.jsonl"))
    s.docs.push_back({v.get("id")->as_str(), v.get("conversation")->as_str(),
                      v.get("speaker")->as_str() + ": " + v.get("text")->as_str(), List{}});
  s.questions = read_split_questions(dir + "/long_conversations_questions.jsonl", "conversation");
  return s;
}

}  // namespace velk::bench
