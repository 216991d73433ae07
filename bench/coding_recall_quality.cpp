// Recall quality on what coding agents store: decisions, bugs and their
// fixes, conventions, open threads, set-up facts and preferences of sixteen
// software projects (bench/data/coding_memories.jsonl), and questions asked
// days later in other words (bench/data/coding_questions.jsonl). Each
// project's memories live in a tenant of their own and its questions are
// asked there. Question kinds:
//   paraphrase    the memory's content in other words
//   category      names the category where the memory names the product
//                 ("the message broker" for RabbitMQ)
//   symptom       describes the failure where the memory names cause and fix
//   control       the memory's own words
//   unanswerable  the answer is not stored; the honest reply is nothing
//
// Held out from any tuning: the six projects tidepool, claimdesk,
// menucraft, birdlog, clinicq and emberfall, written apart from the
// engine's vocabulary by someone who never saw how it ranks. Their figures
// are printed apart and --misses never lists them; tune on the other ten
// only. (tollgate, trailhead-api and harvest-ml were held out once; their
// figures were seen while tuning, so they joined the tuning part.)
//
// Every memory is stored through the remember tool (content, tags [its
// type]) and every question asked through the recall tool with its defaults
// (budget_tokens 4000, top_k 20), so the reply is exactly the text an agent
// reads; the ranking is read back from the reply's "id=" lines. Plain BM25
// (SQLite FTS5, porter stemming, every question word OR'ed, top 20) runs on
// the same texts for comparison. Per kind it prints hit@1/5/10 and the mean
// reciprocal rank within the first ten, then for all questions the mean
// number of results and the mean reply length in characters, the share of
// answerable questions answered with no memory at all (of all, and of
// those plain BM25 answers within its first ten: a store holding an answer
// a word search finds must not say it knows nothing), and the same share
// of unanswerable questions. Last, per part, what stricter answer floors
// would trade in recall and precision.
//
// Then the shared-stacks set (bench/data/shared_stacks_*.jsonl): 24
// projects whose stacks overlap, written blind to the engine, each line
// marked tuning or held out ("split"); the held-out part is never used for
// tuning. For plain BM25 and the engine with its default settings, per part:
// hit@1, hit@10 and MRR over the answerable questions, the share of all
// answering memories in the first ten, hit@10 per kind (identifier and
// temporal_or_multi besides the kinds above), the shares of answerable
// questions (of all, and of those plain BM25 answers within its first ten)
// and of unanswerable ones answered with nothing, and the mean memories and
// characters per default text reply (bench/split_quality.h). Then the same
// set again with all 24 projects in one tenant, where neighbouring projects
// compete.
//
//   coding_recall_quality [--misses] [--general-english=lexicon|wordnet|both]
//                         [--shuffled[=seed]] [--spread-days=N]
//                         [data-dir]   (default: bench/data beside this file)
// --shuffled stores the memories of both sets in a shuffled order (seed 1
// unless given): the figures must not depend on projects being written one
// after the other.
// --spread-days=N writes each store's memories N days apart in all, evenly
// and in the order stored (the engine's clock moves ahead before each), the
// last just before the questions: an agent's notes are written over weeks,
// and recency must not push the answer out for being older.
// --misses lists, for the engine with vectors on, each answerable tuning
// question whose answer is not in the first ten, with what came first;
// then the same for the shared stacks in one tenant, without vectors.
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/unicode.h"
#include "engine/text_analyzer.h"
#include "quality_support.h"
#include "recall_tool_store.h"
#include "split_sets.h"

namespace {

using velk::List;
using velk::Object;
using velk::Value;

const std::set<std::string> kHeldOut = {"tidepool", "claimdesk", "menucraft", "birdlog", "clinicq", "emberfall"};
const char* const kKinds[] = {"paraphrase", "category", "symptom", "control"};
const char kUnanswerable[] = "unanswerable";

struct Memory {
  std::string id, project, type, text;
};
struct Question {
  std::string text, project, kind;
  std::set<std::string> answers;
};
struct Corpus {
  std::vector<Memory> memories;
  std::vector<Question> questions;
};

Corpus load(const std::string& dir) {
  Corpus c;
  for (const Value& v : velk::bench::read_jsonl(dir + "/coding_memories.jsonl"))
    c.memories.push_back(
        {v.get("id")->as_str(), v.get("project")->as_str(), v.get("type")->as_str(), v.get("text")->as_str()});
  for (const Value& v : velk::bench::read_jsonl(dir + "/coding_questions.jsonl")) {
    Question q{v.get("question")->as_str(), v.get("project")->as_str(), v.get("kind")->as_str(), {}};
    for (const Value& a : v.get("answers")->as_list()) q.answers.insert(a.as_str());
    c.questions.push_back(q);
  }
  return c;
}

// A question's answers must be memories of its own project, and only an
// unanswerable question has none; says what is wrong, or "" when sound.
std::string check(const Corpus& c) {
  std::map<std::string, std::string> project_of;
  for (const Memory& m : c.memories)
    if (!project_of.emplace(m.id, m.project).second) return "memory id " + m.id + " twice";
  for (const Question& q : c.questions) {
    if (q.answers.empty() != (q.kind == kUnanswerable)) return "answers do not fit the kind: " + q.text;
    for (const std::string& id : q.answers)
      if (project_of.count(id) == 0 || project_of[id] != q.project) return "answer " + id + " not in " + q.project;
  }
  return "";
}

// The questions of the held-out projects, or of the others.
std::vector<Question> part(const Corpus& c, bool held_out) {
  std::vector<Question> out;
  for (const Question& q : c.questions)
    if (kHeldOut.count(q.project) == static_cast<size_t>(held_out)) out.push_back(q);
  return out;
}

using velk::bench::Reply;
using Ranker = std::function<Reply(const Question&)>;

// `findable` counts the questions plain BM25 answers within its first ten,
// `findable_empty` those of them answered with nothing.
struct Tally {
  int n = 0, hit1 = 0, hit5 = 0, hit10 = 0, empty = 0, findable = 0, findable_empty = 0;
  double rr = 0, results = 0, chars = 0;
  void add(const Question& q, const Reply& r, bool bm25_finds) {
    ++n;
    results += static_cast<double>(r.ranked.size());
    chars += static_cast<double>(r.chars);
    empty += r.ranked.empty();
    findable += bm25_finds;
    findable_empty += bm25_finds && r.ranked.empty();
    for (size_t i = 0; i < r.ranked.size() && i < 10; ++i) {
      if (!q.answers.count(r.ranked[i])) continue;
      hit1 += i < 1;
      hit5 += i < 5;
      hit10 += 1;
      rr += 1.0 / static_cast<double>(i + 1);
      break;
    }
  }
  double share(double x) const { return n ? x / n : 0.0; }
};

// Tallies per kind, "answerable" over all answerable kinds, "all" over
// every question.
using Tallies = std::map<std::string, Tally>;

// `bm25_finds`: whether plain BM25 answers the question within its first ten.
Tallies evaluate(const std::vector<Question>& questions, const Ranker& rank,
                 const std::function<bool(const Question&)>& bm25_finds) {
  Tallies t;
  for (const Question& q : questions) {
    Reply r = rank(q);
    const bool finds = bm25_finds(q);
    t[q.kind].add(q, r, finds);
    t["all"].add(q, r, finds);
    if (q.kind != kUnanswerable) t["answerable"].add(q, r, finds);
  }
  return t;
}

// The corpus stored as the remember tool stores it: one tenant per project,
// each memory tagged with its type.
std::unique_ptr<velk::bench::RecallToolStore> store_of(const Corpus& c, const std::string& embedding) {
  auto store = std::make_unique<velk::bench::RecallToolStore>(embedding);
  store->spread(velk::bench::spread_days(), c.memories.size());
  for (const Memory& m : c.memories) store->remember(m.id, m.text, List{m.type}, m.project);
  return store;
}

struct Column {
  std::string name;
  Tallies t;
};

std::string fraction(double x) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

// For rates of a few questions in a hundred.
std::string thousandths(double x) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return buf;
}

std::string hits(const Tally& t) {
  return fraction(t.share(t.hit1)) + " / " + fraction(t.share(t.hit5)) + " / " + fraction(t.share(t.hit10)) + " · " +
         fraction(t.share(t.rr));
}

// Pads to `width` characters, not bytes: the cells hold a "·".
std::string cell(const std::string& text, size_t width) {
  size_t n = velk::cp_length(text);
  return text + std::string(n < width ? width - n : 0, ' ');
}

void row(const std::string& label, const std::vector<Column>& cols, const std::function<std::string(const Tally&)>& f,
         const std::string& kind) {
  std::printf("| %s |", cell(label, 44).c_str());
  for (const Column& c : cols) {
    auto it = c.t.find(kind);
    std::printf(" %s |", cell(it == c.t.end() ? "-" : f(it->second), 27).c_str());
  }
  std::printf("\n");
}

// A markdown table: one row per kind, one column per system.
void print_table(const char* title, const std::vector<Column>& cols) {
  std::printf("\n%s\n\n| %s |", title, cell("hit@1 / hit@5 / hit@10 · MRR", 44).c_str());
  for (const Column& c : cols) std::printf(" %-27s |", c.name.c_str());
  std::printf("\n|%s|", std::string(46, '-').c_str());
  for (size_t i = 0; i < cols.size(); ++i) std::printf("%s|", std::string(29, '-').c_str());
  std::printf("\n");
  const Tallies& first = cols.front().t;
  auto count = [&](const std::string& kind) {
    auto it = first.find(kind);
    return std::to_string(it == first.end() ? 0 : it->second.n);
  };
  for (const char* kind : kKinds) row(std::string(kind) + " (" + count(kind) + ")", cols, hits, kind);
  row("all answerable (" + count("answerable") + ")", cols, hits, "answerable");
  auto empty = [](const Tally& t) { return fraction(t.share(t.empty)); };
  auto results = [](const Tally& t) { return fraction(t.share(t.results)); };
  auto chars = [](const Tally& t) {
    return t.chars < 0 ? std::string("-") : std::to_string(std::lround(t.share(t.chars)));
  };
  auto findable = first.find("answerable");
  row("answerable: share with no result", cols, [](const Tally& t) { return thousandths(t.share(t.empty)); },
      "answerable");
  row("answerable, BM25 top ten (" + std::to_string(findable == first.end() ? 0 : findable->second.findable) +
          "): no result",
      cols, [](const Tally& t) { return thousandths(t.findable ? double(t.findable_empty) / t.findable : 0.0); },
      "answerable");
  row("unanswerable (" + count(kUnanswerable) + "): share with no result", cols, empty, kUnanswerable);
  row("unanswerable: mean results", cols, results, kUnanswerable);
  row("unanswerable: mean reply characters", cols, chars, kUnanswerable);
  row("all (" + count("all") + "): mean results", cols, results, "all");
  row("all: mean reply characters", cols, chars, "all");
}

// What a stricter answer floor would trade: the engine's reply with every
// question answered by nothing when its best similarity is below the floor.
// Recall is hit@10 over the answerable questions; precision the share of the
// memories returned (within the first ten) that answer their question.
using Similarities = std::vector<std::pair<const Question*, std::vector<std::pair<std::string, double>>>>;

Similarities similarities(velk::bench::RecallToolStore& store, const std::vector<Question>& questions) {
  Similarities out;
  for (const Question& q : questions) out.emplace_back(&q, store.similarities(q.text, q.project));
  return out;
}

void print_floor_sweep(const char* title, const Similarities& replies) {
  std::printf("\n%s\n\n| answer floor | recall (hit@10) | MRR  | precision | unanswerable with no result | mean results |\n"
              "|--------------|-----------------|------|-----------|-----------------------------|--------------|\n",
              title);
  for (double floor : {0.0, 0.2, 0.25, 0.3, 0.35}) {
    Tally answerable, unanswerable;
    double returned = 0, relevant = 0;
    for (const auto& [q, sims] : replies) {
      double best = 0;
      for (const auto& [id, sim] : sims) best = std::max(best, sim);
      Reply r;
      if (best >= floor)
        for (const auto& [id, sim] : sims) r.ranked.push_back(id);
      (q->kind == kUnanswerable ? unanswerable : answerable).add(*q, r, false);
      for (size_t i = 0; i < r.ranked.size() && i < 10; ++i) {
        returned += 1;
        relevant += q->answers.count(r.ranked[i]);
      }
    }
    std::printf("| %-12s | %-15s | %s | %-9s | %-27s | %-12s |\n",
                floor == 0.0 ? "engine's" : fraction(floor).c_str(), fraction(answerable.share(answerable.hit10)).c_str(),
                fraction(answerable.share(answerable.rr)).c_str(), fraction(returned ? relevant / returned : 0).c_str(),
                fraction(unanswerable.share(unanswerable.empty)).c_str(),
                fraction((answerable.results + unanswerable.results) / (answerable.n + unanswerable.n)).c_str());
  }
}

void list_misses(velk::bench::RecallToolStore& store, const Corpus& c) {
  std::map<std::string, std::string> text_of;
  for (const Memory& m : c.memories) text_of[m.id] = m.text;
  for (const Question& q : part(c, false)) {
    if (q.kind == kUnanswerable) continue;
    Reply r = store.rank(q.text, q.project);
    if (r.ranked.size() > 10) r.ranked.resize(10);
    bool found = false;
    for (const std::string& id : r.ranked) found = found || q.answers.count(id);
    if (found) continue;
    std::printf("  MISS [%s] %s\n", q.kind.c_str(), q.text.c_str());
    for (const std::string& id : q.answers) std::printf("    want %s  %s\n", id.c_str(), text_of[id].c_str());
    for (size_t i = 0; i < r.ranked.size() && i < 3; ++i)
      std::printf("    got  %s  %s\n", r.ranked[i].c_str(), text_of[r.ranked[i]].c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const velk::bench::QualityOptions options = velk::bench::parse_quality_options(argc, argv, __FILE__);
  if (velk::bench::dated()) {
    std::fprintf(stderr, "--dated: the coding notes carry no dates; --spread-days=N writes them over N days\n");
    return 2;
  }
  const bool misses = options.misses;
  const std::string& data = options.data;
  Corpus c = load(data);
  if (c.memories.empty() || c.questions.empty()) {
    std::fprintf(stderr, "no coding corpus in %s\n", data.c_str());
    return 1;
  }
  if (std::string fault = check(c); !fault.empty()) {
    std::fprintf(stderr, "coding corpus: %s\n", fault.c_str());
    return 1;
  }
  velk::bench::shuffle_order(c.memories, options.shuffle_seed);
  const std::vector<Question> tuning = part(c, false), held_out = part(c, true);
  std::vector<Column> tuning_cols, held_out_cols;
  std::vector<velk::bench::Fts5Baseline::Doc> docs;
  for (const Memory& m : c.memories) docs.push_back({m.id, m.text, m.project});
  velk::bench::Fts5Baseline fts(std::move(docs), 20);
  Ranker bm25 = [&](const Question& q) { Reply r; r.ranked = fts.ranked(q.text, q.project); return r; };
  auto bm25_finds = [&](const Question& q) {
    return velk::bench::answered_in_first_ten(fts.ranked(q.text, q.project), q.answers);
  };
  tuning_cols.push_back({"plain BM25 (FTS5)", evaluate(tuning, bm25, bm25_finds)});
  held_out_cols.push_back({"plain BM25 (FTS5)", evaluate(held_out, bm25, bm25_finds)});
  Similarities tuning_sims, held_out_sims;
  for (const char* embedding : {"none", "hash"}) {
    std::unique_ptr<velk::bench::RecallToolStore> store = store_of(c, embedding);
    if (std::string(embedding) == "none") {
      tuning_sims = similarities(*store, tuning);
      held_out_sims = similarities(*store, held_out);
    }
    Ranker engine = [&](const Question& q) { return store->rank(q.text, q.project); };
    std::string name = std::string("engine, embedding=") + embedding;
    tuning_cols.push_back({name, evaluate(tuning, engine, bm25_finds)});
    held_out_cols.push_back({name, evaluate(held_out, engine, bm25_finds)});
    if (misses && std::string(embedding) == "hash") list_misses(*store, c);
  }
  std::printf("Coding projects: %zu memories, %zu questions, one tenant per project\n", c.memories.size(),
              c.questions.size());
  print_table("Tuning part (ten projects)", tuning_cols);
  print_table("Held-out part (six projects)", held_out_cols);
  print_floor_sweep("Answer floor, tuning part (embedding=none)", tuning_sims);
  print_floor_sweep("Answer floor, held-out part (embedding=none)", held_out_sims);
  velk::bench::SplitSet shared = velk::bench::load_shared_stacks(data);
  velk::bench::shuffle_order(shared.docs, options.shuffle_seed);
  if (!velk::bench::report_split_set(shared)) return 1;
  const velk::bench::SplitSet one_tenant = velk::bench::pooled(shared, "Shared stacks, all projects in one tenant");
  if (!velk::bench::report_split_set(one_tenant)) return 1;
  if (misses) velk::bench::list_split_misses(one_tenant);
  return 0;
}
