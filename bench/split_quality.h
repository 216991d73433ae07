// Recall quality on a set written blind to the engine and split into a
// tuning part and a held-out part (never used for tuning): plain BM25 and
// the engine with its default settings, each part apart, in one table.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "quality_support.h"
#include "recall_tool_store.h"

namespace velk::bench {

struct SplitSet {
  struct Doc {
    std::string id, group, content;
    List tags;
    double day = 0.0;  // when it was written, in days before its group's last write (0 when undated)
  };
  struct Question {
    std::string text, group, kind;
    std::set<std::string> answers, stale;  // stale: turns holding a value since superseded
    bool held_out = false;
  };
  std::string title;
  std::vector<Doc> docs;
  std::vector<Question> questions;
  std::vector<std::string> kinds;  // the answerable kinds, in the table's order
  std::string empty_kind;          // the kind whose honest answer is nothing
};

// True for a line of a part held out from tuning.
inline bool held_out_line(const Value& v) {
  const Value* split = v.get("split");
  return split && split->is_str() && split->as_str() == "heldout";
}

// The questions of a JSON-lines file, each in the group its `group_key`
// names.
inline std::vector<SplitSet::Question> read_split_questions(const std::string& path, const char* group_key) {
  std::vector<SplitSet::Question> out;
  for (const Value& v : read_jsonl(path)) {
    SplitSet::Question q{v.get("question")->as_str(), v.get(group_key)->as_str(), v.get("kind")->as_str(), {}, {},
                         held_out_line(v)};
    for (const Value& a : v.get("answers")->as_list()) q.answers.insert(a.as_str());
    if (const Value* stale = v.get("stale"); stale && stale->is_list())
      for (const Value& a : stale->as_list()) q.stale.insert(a.as_str());
    out.push_back(q);
  }
  return out;
}

// Answers and stale memories must be of the question's own group, and only
// the empty kind has no answers; says what is wrong, or "" when sound.
inline std::string check(const SplitSet& s) {
  std::map<std::string, std::string> group_of;
  for (const SplitSet::Doc& d : s.docs)
    if (!group_of.emplace(d.id, d.group).second) return "memory id " + d.id + " twice";
  for (const SplitSet::Question& q : s.questions) {
    if (q.answers.empty() != (q.kind == s.empty_kind)) return "answers do not fit the kind: " + q.text;
    for (const std::set<std::string>* ids : {&q.answers, &q.stale})
      for (const std::string& id : *ids)
        if (group_of.count(id) == 0 || group_of[id] != q.group) return "memory " + id + " not in " + q.group;
  }
  return "";
}

// hit@k and the reciprocal rank count the first answer found within the
// first ten; `evidence` the share of all the answers found there; `stale`
// counts the questions where a superseded memory comes before any answer.
// `findable` counts the questions plain BM25 answers within its first ten,
// and `findable_empty` those of them answered with nothing: a store that
// holds an answer a word search finds must not say it knows nothing.
struct SplitTally {
  int n = 0, hit1 = 0, hit10 = 0, empty = 0, stale = 0, findable = 0, findable_empty = 0;
  double rr = 0, evidence = 0, results = 0, chars = 0;
  void add(const SplitSet::Question& q, const Reply& r, bool bm25_finds) {
    ++n;
    results += static_cast<double>(r.ranked.size());
    chars += static_cast<double>(r.chars);
    empty += r.ranked.empty();
    findable += bm25_finds;
    findable_empty += bm25_finds && r.ranked.empty();
    size_t found = 0;
    bool stale_first = false;
    for (size_t i = 0; i < r.ranked.size() && i < 10; ++i) {
      stale_first = stale_first || (found == 0 && q.stale.count(r.ranked[i]));
      if (!q.answers.count(r.ranked[i])) continue;
      if (found++ > 0) continue;
      hit1 += i < 1;
      hit10 += 1;
      rr += 1.0 / static_cast<double>(i + 1);
    }
    stale += stale_first;
    if (!q.answers.empty()) evidence += static_cast<double>(found) / static_cast<double>(q.answers.size());
  }
  std::string share(double x) const { return share_of(x, n); }
  static std::string share_of(double x, int of) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.3f", of ? x / of : 0.0);
    return buf;
  }
};

// Per kind, "answerable" and "all".
using SplitTallies = std::map<std::string, SplitTally>;

// `findable`: the questions plain BM25 answers within its first ten.
template <typename Rank>
SplitTallies evaluate_part(const SplitSet& s, bool held_out, Rank rank,
                           const std::set<const SplitSet::Question*>& findable) {
  SplitTallies t;
  for (const SplitSet::Question& q : s.questions) {
    if (q.held_out != held_out) continue;
    Reply r = rank(q);
    const bool finds = findable.count(&q) > 0;
    t[q.kind].add(q, r, finds);
    t["all"].add(q, r, finds);
    if (q.kind != s.empty_kind) t["answerable"].add(q, r, finds);
  }
  return t;
}

// Writes the set's documents into `store`. With --dated, in the order of
// their days (each group's last day being the same), the engine's clock
// moved ahead to each day, so that the questions come just after the last
// writes; else evenly over --spread-days, in file order.
inline void store_docs(RecallToolStore& store, const SplitSet& s) {
  std::vector<const SplitSet::Doc*> order;
  for (const SplitSet::Doc& d : s.docs) order.push_back(&d);
  if (dated()) {
    std::stable_sort(order.begin(), order.end(),
                     [](const SplitSet::Doc* a, const SplitSet::Doc* b) { return a->day < b->day; });
  } else {
    store.spread(spread_days(), s.docs.size());
  }
  double day = order.empty() ? 0.0 : order.front()->day;
  for (const SplitSet::Doc* d : order) {
    if (dated() && d->day > day) advance_wall_clock(static_cast<int64_t>((d->day - day) * 86400000.0));
    day = d->day;
    store.remember(d->id, d->content, d->tags, d->group);
  }
}

// Every memory stored through the remember tool, one tenant per group, and
// every question asked through the recall tool with its defaults (text
// reply, budget_tokens 4000, top_k 20), the engine with its default
// settings; plain BM25 (FTS5, top 20) on the same texts. Prints a markdown
// table: BM25 and the engine, tuning part, then held-out part.
inline void print_split_table(const SplitSet& s) {
  std::vector<Fts5Baseline::Doc> docs;
  for (const SplitSet::Doc& d : s.docs) docs.push_back({d.id, d.content, d.group});
  Fts5Baseline fts(std::move(docs), 20);
  auto bm25 = [&](const SplitSet::Question& q) {
    Reply r;
    r.ranked = fts.ranked(q.text, q.group);
    return r;
  };
  RecallToolStore store("");
  store_docs(store, s);
  auto engine = [&](const SplitSet::Question& q) { return store.rank(q.text, q.group); };
  std::set<const SplitSet::Question*> findable;
  for (const SplitSet::Question& q : s.questions)
    if (answered_in_first_ten(bm25(q).ranked, q.answers)) findable.insert(&q);
  const SplitTallies cols[] = {evaluate_part(s, false, bm25, findable), evaluate_part(s, false, engine, findable),
                               evaluate_part(s, true, bm25, findable), evaluate_part(s, true, engine, findable)};

  auto count = [&](const std::string& kind) {
    auto tuning = cols[0].find(kind), held_out = cols[2].find(kind);
    return std::to_string(tuning == cols[0].end() ? 0 : tuning->second.n) + " / " +
           std::to_string(held_out == cols[2].end() ? 0 : held_out->second.n);
  };
  auto findable_count = [&] {
    auto tuning = cols[0].find("answerable"), held_out = cols[2].find("answerable");
    return std::to_string(tuning == cols[0].end() ? 0 : tuning->second.findable) + " / " +
           std::to_string(held_out == cols[2].end() ? 0 : held_out->second.findable);
  };
  auto row = [&](const std::string& label, const std::string& kind, auto cell_of) {
    std::printf("| %s |", label.c_str());
    for (const SplitTallies& c : cols) {
      auto it = c.find(kind);
      std::printf(" %s |", it == c.end() ? "-" : cell_of(it->second).c_str());
    }
    std::printf("\n");
  };
  std::printf("\n%s: %zu memories, %zu questions (tuning / held out in each label)\n\n", s.title.c_str(),
              s.docs.size(), s.questions.size());
  std::printf("| %s | plain BM25, tuning | engine, tuning | plain BM25, held out | engine, held out |\n"
              "|---|---|---|---|---|\n",
              s.title.c_str());
  row("hit@1, answerable (" + count("answerable") + ")", "answerable", [](const SplitTally& t) {
    return t.share(t.hit1);
  });
  row("hit@10, answerable", "answerable", [](const SplitTally& t) { return t.share(t.hit10); });
  row("MRR (first ten), answerable", "answerable", [](const SplitTally& t) { return t.share(t.rr); });
  row("share of all answering memories in the first ten", "answerable",
      [](const SplitTally& t) { return t.share(t.evidence); });
  for (const std::string& kind : s.kinds)
    row("hit@10, " + kind + " (" + count(kind) + ")", kind, [](const SplitTally& t) { return t.share(t.hit10); });
  if (std::any_of(s.questions.begin(), s.questions.end(), [](const auto& q) { return !q.stale.empty(); }))
    row("update: a stale memory before any answer (first ten)", "update",
        [](const SplitTally& t) { return t.share(t.stale); });
  row("answerable: answered with nothing", "answerable", [](const SplitTally& t) { return t.share(t.empty); });
  row("answerable, in plain BM25's first ten (" + findable_count() + "): answered with nothing", "answerable",
      [](const SplitTally& t) { return SplitTally::share_of(t.findable_empty, t.findable); });
  row(s.empty_kind + " (" + count(s.empty_kind) + "): answered with nothing", s.empty_kind,
      [](const SplitTally& t) { return t.share(t.empty); });
  row("mean memories per reply, all (" + count("all") + ")", "all",
      [](const SplitTally& t) { return t.share(t.results); });
  row("mean characters per text reply, all", "all", [](const SplitTally& t) {
    return t.chars < 0 ? std::string("-") : std::to_string(static_cast<long>(t.chars / t.n + 0.5));
  });
}


// The same set with every group's memories in one tenant and every
// question asked there: memories of neighbouring projects compete.
inline SplitSet pooled(SplitSet s, const std::string& title) {
  s.title = title;
  for (SplitSet::Doc& d : s.docs) d.group = "pooled";
  for (SplitSet::Question& q : s.questions) q.group = "pooled";
  return s;
}

// Lists each answerable tuning question whose answers miss the first ten,
// with the wanted memories and the first three returned; the held-out part
// is never listed.
inline void list_split_misses(const SplitSet& s) {
  std::map<std::string, std::string> text_of;
  RecallToolStore store("");
  store_docs(store, s);
  for (const SplitSet::Doc& d : s.docs) text_of[d.id] = d.content;
  for (const SplitSet::Question& q : s.questions) {
    if (q.held_out || q.kind == s.empty_kind) continue;
    Reply r = store.rank(q.text, q.group);
    if (r.ranked.size() > 10) r.ranked.resize(10);
    if (std::any_of(r.ranked.begin(), r.ranked.end(), [&](const std::string& id) { return q.answers.count(id); }))
      continue;
    std::printf("  MISS [%s] %s\n", q.kind.c_str(), q.text.c_str());
    for (const std::string& id : q.answers) std::printf("    want %s  %s\n", id.c_str(), text_of[id].c_str());
    for (size_t i = 0; i < r.ranked.size() && i < 3; ++i)
      std::printf("    got  %s  %s\n", r.ranked[i].c_str(), text_of[r.ranked[i]].c_str());
  }
}

// Checks the set and prints its table; false, with the fault on stderr,
// when the set is missing or unsound.
inline bool report_split_set(const SplitSet& s) {
  std::string fault = s.questions.empty() ? "no questions" : check(s);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s set: %s\n", s.title.c_str(), fault.c_str());
    return false;
  }
  print_split_table(s);
  return true;
}

}  // namespace velk::bench
