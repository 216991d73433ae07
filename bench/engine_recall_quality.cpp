// Recall quality on a small conversational corpus: natural-language
// questions against stored dialogue turns. Prints, for plain BM25 (SQLite
// FTS5, porter stemming, every query word OR'ed) and for the engine's recall
// with and without vectors, the share of questions whose answering turn is
// among the first 1, 5 and 10 results, and the mean reciprocal rank.
//
//   engine_recall_quality [--misses] [data-dir]   (default: bench/data beside this file)
// --misses lists, for the engine with vectors, each question whose answer
// is not in the first ten, with what came first instead.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/ondrel_db.h"
#include "engine/text_analyzer.h"

namespace {

using velk::List;
using velk::Object;
using velk::Value;

struct Turn {
  std::string id, speaker, text;
};
struct Question {
  std::string text;
  std::set<std::string> answers;
};

std::vector<Value> read_jsonl(const std::string& path) {
  std::vector<Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(velk::parse_json(line));
  return out;
}

struct Score {
  int hit1 = 0, hit5 = 0, hit10 = 0;
  double rr = 0;
};

Score evaluate(const std::vector<Question>& questions,
               const std::function<std::vector<std::string>(const std::string&)>& top10) {
  Score s;
  for (const Question& q : questions) {
    std::vector<std::string> ranked = top10(q.text);
    for (size_t i = 0; i < ranked.size() && i < 10; ++i) {
      if (!q.answers.count(ranked[i])) continue;
      s.hit1 += i < 1;
      s.hit5 += i < 5;
      s.hit10 += 1;
      s.rr += 1.0 / static_cast<double>(i + 1);
      break;
    }
  }
  return s;
}

void print(const char* name, const Score& s, size_t n) {
  std::printf("%-34s hit@1 %5.1f%%  hit@5 %5.1f%%  hit@10 %5.1f%%  MRR %.3f\n", name, 100.0 * s.hit1 / n,
              100.0 * s.hit5 / n, 100.0 * s.hit10 / n, s.rr / n);
}

// Plain BM25: an FTS5 table of the same texts, queried with every word of
// the question quoted and OR'ed together.
class Fts5Baseline {
 public:
  explicit Fts5Baseline(const std::vector<Turn>& turns) {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE VIRTUAL TABLE t USING fts5(body, tokenize='porter unicode61')", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t(rowid, body) VALUES(?, ?)", -1, &ins, nullptr);
    for (size_t i = 0; i < turns.size(); ++i) {
      std::string body = turns[i].speaker + ": " + turns[i].text;
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_prepare_v2(db_, "SELECT rowid FROM t WHERE t MATCH ? ORDER BY rank LIMIT 10", -1, &query_,
                       nullptr);
  }
  ~Fts5Baseline() {
    sqlite3_finalize(query_);
    sqlite3_close(db_);
  }
  std::vector<size_t> top10(const std::string& question) {
    std::string match;
    for (const std::string& w : velk::split_words(question))
      match += (match.empty() ? "\"" : " OR \"") + w + "\"";
    std::vector<size_t> out;
    if (match.empty()) return out;
    sqlite3_bind_text(query_, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(query_) == SQLITE_ROW)
      out.push_back(static_cast<size_t>(sqlite3_column_int64(query_, 0)));
    sqlite3_reset(query_);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};

std::vector<Turn> load_turns(const std::string& path) {
  std::vector<Turn> turns;
  for (const Value& v : read_jsonl(path))
    turns.push_back({v.get("id")->as_str(), v.get("speaker")->as_str(), v.get("text")->as_str()});
  return turns;
}

std::vector<Question> load_questions(const std::string& path) {
  std::vector<Question> questions;
  for (const Value& v : read_jsonl(path)) {
    Question q{v.get("question")->as_str(), {}};
    for (const Value& a : v.get("answers")->as_list()) q.answers.insert(a.as_str());
    questions.push_back(q);
  }
  return questions;
}

// Stores the turns in a fresh store, the way the remember tool stores text.
std::map<std::string, std::string> store_turns(velk::OndrelDB& db, const std::vector<Turn>& turns) {
  std::map<std::string, std::string> turn_of;
  for (const Turn& t : turns) {
    std::string payload = velk::to_json(Object{{"content", t.speaker + ": " + t.text}});
    Value id = db.call("write", {}, {{"tenant_id", "bench"}, {"payload", payload}});
    turn_of[id.as_str()] = t.id;
  }
  return turn_of;
}

std::vector<std::string> engine_top10(velk::OndrelDB& db, std::map<std::string, std::string>& turn_of,
                                      const std::string& question) {
  std::vector<std::string> ids;
  Value r = db.call("recall", {},
                    {{"query", question}, {"tenant_id", "bench"}, {"top_k", 10}, {"budget_tokens", 100000}});
  for (const Value& rec : r.as_list()) ids.push_back(turn_of[rec.get("event_id")->as_str()]);
  return ids;
}

void list_misses(velk::OndrelDB& db, std::map<std::string, std::string>& turn_of,
                 const std::vector<Turn>& turns, const std::vector<Question>& questions) {
  std::map<std::string, std::string> text_of;
  for (const Turn& t : turns) text_of[t.id] = t.speaker + ": " + t.text;
  for (const Question& q : questions) {
    std::vector<std::string> top = engine_top10(db, turn_of, q.text);
    bool hit = false;
    for (const std::string& id : top) hit = hit || q.answers.count(id);
    if (hit) continue;
    std::printf("  MISS %s\n    want %s\n", q.text.c_str(), text_of[*q.answers.begin()].c_str());
    for (size_t i = 0; i < top.size() && i < 3; ++i) std::printf("    got  %s\n", text_of[top[i]].c_str());
  }
}

void run(const char* label, const std::vector<Turn>& turns, const std::vector<Question>& questions,
         bool misses) {
  std::printf("\n%s: %zu dialogue turns, %zu questions\n", label, turns.size(), questions.size());
  Fts5Baseline fts(turns);
  Score baseline = evaluate(questions, [&](const std::string& q) {
    std::vector<std::string> ids;
    for (size_t i : fts.top10(q)) ids.push_back(turns[i].id);
    return ids;
  });
  print("plain BM25 (FTS5)", baseline, questions.size());
  for (const char* embedding : {"none", "hash"}) {
    char dir_template[] = "/tmp/ondrel-quality-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    {
      velk::OndrelDB db(dir, Object{{"embedding", embedding}, {"durability", "normal"}});
      std::map<std::string, std::string> turn_of = store_turns(db, turns);
      Score ours = evaluate(questions, [&](const std::string& q) { return engine_top10(db, turn_of, q); });
      print(std::string("engine recall, embedding=").append(embedding).c_str(), ours, questions.size());
      if (misses && std::string(embedding) == "hash") list_misses(db, turn_of, turns, questions);
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool misses = false;
  std::string data = (std::filesystem::path(__FILE__).parent_path() / "data").string();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--misses")
      misses = true;
    else if (arg.rfind("--benchmark", 0) != 0)
      data = arg;  // the bench runner's flags do not apply
  }
  std::vector<Turn> tuning = load_turns(data + "/dialogue_turns.jsonl");
  std::vector<Question> tuning_questions = load_questions(data + "/questions.jsonl");
  std::vector<Turn> held_out = load_turns(data + "/validation_turns.jsonl");
  std::vector<Question> held_out_questions = load_questions(data + "/validation_questions.jsonl");
  if (tuning.empty() || tuning_questions.empty() || held_out.empty() || held_out_questions.empty()) {
    std::fprintf(stderr, "no corpus in %s\n", data.c_str());
    return 1;
  }
  std::vector<Turn> all = tuning;
  all.insert(all.end(), held_out.begin(), held_out.end());
  run("Tuning set (the ranking was tuned on it)", tuning, tuning_questions, misses);
  run("Held-out set (written after tuning)", held_out, held_out_questions, misses);
  run("Held-out questions over both sets of turns", all, held_out_questions, misses);
  return 0;
}
