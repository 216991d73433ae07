// Recall quality on conversational corpora: natural-language questions
// against stored dialogue turns, each turn stored as one memory the way the
// remember tool stores it ({"content": "Name: text"}) and each question asked
// the way the recall tool asks by default (budget_tokens 4000, top_k 20).
// For plain BM25 (SQLite FTS5, porter stemming, every question word OR'ed)
// and for the engine with and without vectors it prints the share of
// questions with an answering turn among the first 1, 5 and 10 results, the
// mean reciprocal rank, the share of all answering turns found in the
// first ten (questions whose answer is spread over several turns need them
// all), and the share of questions answered with nothing, of all and of
// those plain BM25 answers within its first ten.
//
// Corpora, in bench/data:
//   dialogue_turns / questions                 tuning set of the first ranking
//   validation_turns / validation_questions    held out from that tuning
//   conversations_turns / conversations_questions
//       five long multi-session conversations, each stored in a tenant of
//       its own; "pt", "jm" and "ak" are the tuning part, "lb" and "rs" are
//       held out from any tuning
//   long_conversations_turns / long_conversations_questions
//       six long multi-session conversations written blind to the engine,
//       each line marked tuning or held out ("split"; dk and ew are held
//       out, never used for tuning), stored and asked through the remember
//       and recall tools; printed with plain BM25 and the engine's default
//       settings per part: hit@1, hit@10, MRR, the share of all answering
//       turns in the first ten, hit@10 per kind, the share of update
//       questions where a superseded turn comes before any answer, the
//       shares of answerable questions (of all, and of those plain BM25
//       answers within its first ten) and of adversarial ones answered with
//       nothing, and the mean memories and characters per default text
//       reply (bench/split_quality.h)
//
//   engine_recall_quality [--misses] [--general-english=lexicon|wordnet|both] [--dated] [data-dir]
//       (default: bench/data beside this file; recall's general English: both)
// --dated writes the long conversations on their sessions' dates (each
// conversation's last session just before the questions; the engine's
// clock moves ahead between sessions), as a store that grew over a year
// holds them; without it every turn is written within seconds.
// --misses lists, for the engine with vectors on the two tuning sets, each
// question whose answers are not all in the first ten, with what came first.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/ondrel_db.h"
#include "engine/text_analyzer.h"
#include "quality_support.h"
#include "split_sets.h"

namespace {

using velk::List;
using velk::Object;
using velk::Value;

constexpr int64_t kBudgetTokens = 4000;  // the recall tool's defaults
constexpr int64_t kTopK = 20;

struct Turn {
  std::string id, group, speaker, text;
  std::string content() const { return speaker + ": " + text; }
};
struct Question {
  std::string text, group;
  std::set<std::string> answers;
};
struct Corpus {
  std::vector<Turn> turns;
  std::vector<Question> questions;
};

std::string field(const Value& v, const char* key, const std::string& otherwise) {
  const Value* f = v.get(key);
  return f && f->is_str() ? f->as_str() : otherwise;
}

// Turns and questions without a "conversation" field form one group.
Corpus load(const std::string& turns_path, const std::string& questions_path) {
  Corpus c;
  for (const Value& v : velk::bench::read_jsonl(turns_path))
    c.turns.push_back({v.get("id")->as_str(), field(v, "conversation", "all"), v.get("speaker")->as_str(),
                       v.get("text")->as_str()});
  for (const Value& v : velk::bench::read_jsonl(questions_path)) {
    Question q{v.get("question")->as_str(), field(v, "conversation", "all"), {}};
    for (const Value& a : v.get("answers")->as_list()) q.answers.insert(a.as_str());
    c.questions.push_back(q);
  }
  return c;
}

// Keeps the questions of the named groups (all of them when `groups` is
// empty); with `one_group`, every turn and question is put in one group.
Corpus select(const Corpus& c, const std::set<std::string>& groups, bool one_group = false) {
  Corpus out;
  for (Turn t : c.turns)
    if (groups.empty() || groups.count(t.group) || one_group) {
      if (one_group) t.group = "all";
      out.turns.push_back(t);
    }
  for (Question q : c.questions)
    if (groups.empty() || groups.count(q.group)) {
      if (one_group) q.group = "all";
      out.questions.push_back(q);
    }
  return out;
}

// `findable` counts the questions plain BM25 answers within its first ten,
// `findable_empty` those of them answered with nothing.
struct Score {
  int hit1 = 0, hit5 = 0, hit10 = 0, short_lists = 0, empty = 0, findable = 0, findable_empty = 0;
  double rr = 0, evidence = 0;
};

using Ranker = std::function<std::vector<std::string>(const Question&)>;

Score evaluate(const std::vector<Question>& questions, const Ranker& rank, const Ranker& bm25) {
  Score s;
  for (const Question& q : questions) {
    std::vector<std::string> ranked = rank(q);
    if (ranked.size() < 10) ++s.short_lists;
    const bool finds = velk::bench::answered_in_first_ten(bm25(q), q.answers);
    s.empty += ranked.empty();
    s.findable += finds;
    s.findable_empty += finds && ranked.empty();
    size_t found = 0;
    bool first = true;
    for (size_t i = 0; i < ranked.size() && i < 10; ++i) {
      if (!q.answers.count(ranked[i])) continue;
      ++found;
      if (!first) continue;
      first = false;
      s.hit1 += i < 1;
      s.hit5 += i < 5;
      s.hit10 += 1;
      s.rr += 1.0 / static_cast<double>(i + 1);
    }
    s.evidence += static_cast<double>(found) / static_cast<double>(q.answers.size());
  }
  return s;
}

void print(const char* name, const Score& s, size_t n) {
  double d = static_cast<double>(n);
  std::printf("%-31s hit@1 %5.1f%%  hit@5 %5.1f%%  hit@10 %5.1f%%  MRR %.3f  all@10 %5.1f%%", name,
              100.0 * s.hit1 / d, 100.0 * s.hit5 / d, 100.0 * s.hit10 / d, s.rr / d, 100.0 * s.evidence / d);
  std::printf("  empty %4.1f%%, of %d BM25 finds %4.1f%%", 100.0 * s.empty / d, s.findable,
              s.findable ? 100.0 * s.findable_empty / s.findable : 0.0);
  if (s.short_lists) std::printf("  (%d answers under 10 records)", s.short_lists);
  std::printf("\n");
}

// A fresh store holding the corpus's turns, one tenant per group, in order.
class EngineStore {
 public:
  EngineStore(const Corpus& c, const char* embedding) {
    char dir_template[] = "/tmp/velk-quality-XXXXXX";
    dir_ = mkdtemp(dir_template);
    db_ = std::make_unique<velk::OndrelDB>(dir_, Object{{"embedding", embedding}, {"durability", "normal"}});
    for (const Turn& t : c.turns) {
      std::string payload = velk::to_json(Object{{"content", t.content()}});
      Value id = db_->call("write", {}, {{"tenant_id", t.group}, {"payload", payload}});
      turn_of_[id.as_str()] = t.id;
    }
  }
  ~EngineStore() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> ranked(const Question& q) {
    std::vector<std::string> ids;
    Value r = db_->call(
        "recall", {},
        {{"query", q.text}, {"tenant_id", q.group}, {"top_k", kTopK}, {"budget_tokens", kBudgetTokens}});
    for (const Value& rec : r.as_list()) ids.push_back(turn_of_[rec.get("event_id")->as_str()]);
    return ids;
  }

 private:
  std::string dir_;
  std::unique_ptr<velk::OndrelDB> db_;
  std::map<std::string, std::string> turn_of_;
};

void list_misses(EngineStore& store, const Corpus& c) {
  std::map<std::string, std::string> text_of;
  for (const Turn& t : c.turns) text_of[t.id] = t.content();
  for (const Question& q : c.questions) {
    std::vector<std::string> top = store.ranked(q);
    if (top.size() > 10) top.resize(10);
    std::set<std::string> missing = q.answers;
    for (const std::string& id : top) missing.erase(id);
    if (missing.empty()) continue;
    std::printf("  %s %s\n", missing.size() == q.answers.size() ? "MISS" : "PART", q.text.c_str());
    for (const std::string& id : missing) std::printf("    want %s  %s\n", id.c_str(), text_of[id].c_str());
    for (size_t i = 0; i < top.size() && i < 3; ++i)
      std::printf("    got  %s  %s\n", top[i].c_str(), text_of[top[i]].c_str());
  }
}

void run(const char* label, const Corpus& c, bool misses) {
  std::printf("\n%s: %zu dialogue turns, %zu questions\n", label, c.turns.size(), c.questions.size());
  std::vector<velk::bench::Fts5Baseline::Doc> docs;
  for (const Turn& t : c.turns) docs.push_back({t.id, t.content(), t.group});
  velk::bench::Fts5Baseline fts(std::move(docs), 10);
  const Ranker bm25 = [&](const Question& q) { return fts.ranked(q.text, q.group); };
  print("plain BM25 (FTS5)", evaluate(c.questions, bm25, bm25), c.questions.size());
  for (const char* embedding : {"none", "hash"}) {
    EngineStore store(c, embedding);
    Score ours = evaluate(c.questions, [&](const Question& q) { return store.ranked(q); }, bm25);
    print(std::string("engine, embedding=").append(embedding).c_str(), ours, c.questions.size());
    if (misses && std::string(embedding) == "hash") list_misses(store, c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const velk::bench::QualityOptions options = velk::bench::parse_quality_options(argc, argv, __FILE__);
  const bool misses = options.misses;
  const std::string& data = options.data;
  if (velk::bench::spread_days() > 0.0) {
    std::fprintf(stderr, "--spread-days: a conversation's turns are said minutes apart; spread evenly they would no "
                         "longer be one conversation\n");
    return 2;
  }
  if (options.shuffle_seed) {
    std::fprintf(stderr, "--shuffled: a conversation's turns keep the order they were said in\n");
    return 2;
  }
  Corpus tuning = load(data + "/dialogue_turns.jsonl", data + "/questions.jsonl");
  Corpus held_out = load(data + "/validation_turns.jsonl", data + "/validation_questions.jsonl");
  Corpus talks = load(data + "/conversations_turns.jsonl", data + "/conversations_questions.jsonl");
  for (const Corpus* c : {&tuning, &held_out, &talks})
    if (c->turns.empty() || c->questions.empty()) {
      std::fprintf(stderr, "no corpus in %s\n", data.c_str());
      return 1;
    }
  Corpus both = held_out;
  both.turns.insert(both.turns.begin(), tuning.turns.begin(), tuning.turns.end());
  const std::set<std::string> talk_tuning = {"pt", "jm", "ak"}, talk_held_out = {"lb", "rs"};

  run("First tuning set", tuning, misses);
  run("First held-out set", held_out, false);
  run("First held-out questions over both sets of turns", both, false);
  run("Conversations, tuning part (pt, jm, ak)", select(talks, talk_tuning), misses);
  run("Conversations, held-out part (lb, rs)", select(talks, talk_held_out), false);
  run("Conversations, all questions, all turns in one tenant", select(talks, {}, true), false);
  if (!velk::bench::report_split_set(velk::bench::load_long_conversations(data))) return 1;
  return 0;
}
