// What the two recall-quality benchmarks share: their command line, their
// corpora's JSON-lines files, and the plain-BM25 baseline they compare with.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/recall_signals.h"
#include "engine/text_analyzer.h"

namespace velk::bench {

struct QualityOptions {
  bool misses = false;  // list the tuning questions the engine misses
  std::string data;     // the corpora's folder
  // Store the notes in an order shuffled with this seed (0: file order).
  // A ranking must not depend on the order notes were written in; a gain
  // that lasts only in file order came from projects being written one
  // after the other.
  unsigned shuffle_seed = 0;
};

// Days over which a store's notes are written (--spread-days; 0: all at
// once). Every set is otherwise written in a few seconds, where recency is
// the same for every note and says nothing; an agent's store grows over
// weeks.
inline double& spread_days() {
  static double days = 0.0;
  return days;
}

// Whether a set whose documents carry dates is written on those dates
// (--dated): the conversations' sessions fall months apart.
inline bool& dated() {
  static bool on = false;
  return on;
}

// `[--misses] [--general-english=lexicon|wordnet|both] [--shuffled[=seed]]
// [--spread-days=N] [--dated] [data-dir]`; the bench runner's own
// --benchmark flags do not apply and are ignored.
inline QualityOptions parse_quality_options(int argc, char** argv, const char* source_file) {
  QualityOptions o;
  o.data = (std::filesystem::path(source_file).parent_path() / "data").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--misses") {
      o.misses = true;
    } else if (arg.rfind("--general-english=", 0) == 0) {
      const std::string source = arg.substr(18);
      use_general_english(source == "lexicon"   ? GeneralEnglish::kLexicon
                          : source == "wordnet" ? GeneralEnglish::kWordNet
                                                : GeneralEnglish::kBoth);
    } else if (arg == "--shuffled") {
      o.shuffle_seed = 1;
    } else if (arg.rfind("--shuffled=", 0) == 0) {
      const char* seed = arg.c_str() + 11;
      const char* end = arg.c_str() + arg.size();
      auto [at, fault] = std::from_chars(seed, end, o.shuffle_seed);
      if (fault != std::errc() || at != end || o.shuffle_seed == 0) {
        std::fprintf(stderr, "--shuffled=%s: the seed is a whole number above 0\n", seed);
        std::exit(2);
      }
    } else if (arg == "--dated") {
      dated() = true;
    } else if (arg.rfind("--spread-days=", 0) == 0) {
      const char* days = arg.c_str() + 14;
      char* end = nullptr;
      spread_days() = std::strtod(days, &end);
      if (*days == '\0' || *end != '\0' || !(spread_days() >= 0.0 && spread_days() <= 3650.0)) {
        std::fprintf(stderr, "--spread-days=%s: a number of days from 0 to 3650\n", days);
        std::exit(2);
      }
    } else if (arg.rfind("--benchmark", 0) != 0) {
      o.data = arg;
    }
  }
  return o;
}

// `items` in the order --shuffled asks for.
template <typename T>
void shuffle_order(std::vector<T>& items, unsigned seed) {
  if (seed == 0) return;
  std::mt19937 rng(seed);
  std::shuffle(items.begin(), items.end(), rng);
}

// Whether one of `answers` is among the first ten of `ranked`.
inline bool answered_in_first_ten(const std::vector<std::string>& ranked, const std::set<std::string>& answers) {
  for (size_t i = 0; i < ranked.size() && i < 10; ++i)
    if (answers.count(ranked[i])) return true;
  return false;
}

inline std::vector<Value> read_jsonl(const std::string& path) {
  std::vector<Value> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(parse_json(line));
  return out;
}

// Plain BM25: an FTS5 table of the same texts, queried within the
// question's group (tenant) with every word of the question quoted and OR'ed.
class Fts5Baseline {
 public:
  struct Doc {
    std::string id, body, group;
  };

  Fts5Baseline(std::vector<Doc> docs, int limit) : docs_(std::move(docs)) {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE VIRTUAL TABLE t USING fts5(body, grp UNINDEXED, tokenize='porter unicode61')",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t(rowid, body, grp) VALUES(?, ?, ?)", -1, &ins, nullptr);
    for (size_t i = 0; i < docs_.size(); ++i) {
      sqlite3_bind_int64(ins, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(ins, 2, docs_[i].body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 3, docs_[i].group.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_prepare_v2(db_, "SELECT rowid FROM t WHERE t MATCH ? AND grp = ? ORDER BY rank LIMIT ?", -1, &query_,
                       nullptr);
    sqlite3_bind_int(query_, 3, limit);
  }
  Fts5Baseline(const Fts5Baseline&) = delete;
  Fts5Baseline& operator=(const Fts5Baseline&) = delete;
  ~Fts5Baseline() {
    sqlite3_finalize(query_);
    sqlite3_close(db_);
  }

  // The ids of the best matches, best first.
  std::vector<std::string> ranked(const std::string& question, const std::string& group) {
    std::string match;
    for (const std::string& w : split_words(question)) match += (match.empty() ? "\"" : " OR \"") + w + "\"";
    std::vector<std::string> out;
    if (match.empty()) return out;
    sqlite3_bind_text(query_, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(query_, 2, group.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(query_) == SQLITE_ROW)
      out.push_back(docs_[static_cast<size_t>(sqlite3_column_int64(query_, 0))].id);
    sqlite3_reset(query_);
    return out;
  }

 private:
  std::vector<Doc> docs_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
};

}  // namespace velk::bench
