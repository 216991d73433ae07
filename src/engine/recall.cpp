// Recall: find a tenant's records most relevant to a query and rank them.
//
// 1. Candidates: the best lexical matches (BM25 over the tenant's postings,
//    for the query's terms as weighted in recall_signals: framing words out,
//    light words less, a name more in its speaker's own turns; and, at lower
//    weight, related terms from the lexicon and the terms the kind of
//    question expects) and the nearest vectors (an exact scan, or the HNSW
//    graph), among the records visible to the call (current, or as of
//    `as_of_ms`; carrying a tag of `tag_filter` when one is given); and the
//    records written just after those. The lexical pool is found by pruned
//    search (TextIndex::best), and is the pool scoring every posting gives.
// 2. Similarity fuses the two kinds of evidence: BM25 as a share of what a
//    full match of the query scores, so that it means the same in every
//    recall, and the cosine. A turn of a conversation takes over part of
//    the similarity of the one or two turns said just before it (temporal
//    contiguity: the answer follows the question; more of a turn that asks
//    one), never past 1, and a turn that asks keeps only part of its own.
//    When the query names one of the people who speak, the other's turns
//    keep only part of theirs, but for those said to the one named.
//    When the query asks how things stand now, a later turn gains on
//    earlier ones, and a turn whose subject its speaker says again later
//    goes below the restatement.
//    A turn holding the kind of answer the query asks for (a number, a
//    place, a person, a liking: answer_kinds.h) gains on the others.
//    Notes lose some similarity by how much less of the query's own words
//    they hold than the fullest candidate (term_coverage.h).
//    Candidates below the relevance floor, or far below the best, are left
//    out. When even the best match is weak (with what the others hold of
//    the query beside it), or when the query names tools (products or kinds
//    of tool) of which the tenant never names one nor holds the words of
//    the name, and no memory matches most of the rest, only the first
//    candidate that holds a word of the query is returned, and nothing when
//    none does: a question the store cannot answer gets little or nothing,
//    and one whose words a memory holds is never told that nothing is
//    stored. The `top_k` most similar candidates, and any pinned one
//    (importance of at least 0.95, or the tag "pinned") that matches at
//    all, are rescored.
// 3. The score adds recency, causal proximity to the best matches,
//    importance and tag overlap, each 0..1, weighted by the tenant's weights.
// 4. Of those, the ones a small model of the scores' shape holds unlikely
//    to answer are dropped (answer_cut.h).
// 5. The answer is the rescored records in score order that fit the token
//    budget (a payload costs its characters / 4).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "engine/answer_cut.h"
#include "engine/answer_kinds.h"
#include "engine/composite_score.h"
#include "engine/numbers.h"
#include "engine/recall_signals.h"
#include "engine/store.h"
#include "engine/term_coverage.h"

namespace velk {
namespace {

constexpr size_t kMinPool = 50;
// Below this cosine a record that shares no term with the query is noise.
constexpr float kMinVectorOnly = 0.25f;
// Records written this close together are neighbours in one conversation.
constexpr int64_t kContiguityMs = 10 * 60 * 1000;
// Shares of similarity a record takes over from the one or two records
// written just before it.
constexpr double kFromPrevious = 0.5;
constexpr double kFromSecondPrevious = 0.25;
// The share of its own similarity a turn that asks a question keeps: it
// shares the words of a question about its topic, but the answer is said
// after it (and takes over part of its similarity).
constexpr double kAskedTurnShare = 0.4;
// The share a turn takes over from a question asked just before it: the
// reply is about what was asked.
constexpr double kFromQuestion = 0.8;
constexpr size_t kSeeds = 3;
// The share of its similarity a turn keeps when the query names one person
// who speaks and someone else said it, not to them: a question about Owen
// is answered in Owen's own turns far more often than in anyone else's.
constexpr double kOtherSpeakerShare = 0.75;
// Fewer candidates than a reply shows are read whole, and may be notes
// with leading labels ("Analytics: ...") rather than people's turns: the
// speaker is left out of their order.
constexpr size_t kFewTurns = 10;
// The most a later turn gains, as a share of its similarity, when the query
// asks about the present.
constexpr double kLaterTurnGain = 0.3;
// An earlier turn at most this much above a later restatement of its
// subject (the later at least this share of it) yields to it, and goes to
// this share of the later's similarity.
constexpr double kRestatedShare = 0.8;
constexpr double kBelowRestatement = 0.99;
// The share of its similarity a turn gains by holding the kind of answer
// the question asks for.
constexpr double kAnswerKindGain = 0.3;
// Below this similarity a record answers nothing the query asks.
constexpr double kRelevanceFloor = 0.08;
// A record this far below the best match is one more page to read, rarely
// the answer.
constexpr double kShareOfBest = 0.3;
// The store answers a query in full only when its best match reaches this
// similarity, counting the query's words the other candidates hold beside
// it: below it the best is what a store without the answer returns.
constexpr double kAnswerFloor = 0.15;
// A query naming only tools the tenant never mentions is answered in full
// only when a memory matches most of it otherwise ("production release
// kubernetes" by the production release, the tool a gap): below this, what
// matches is its generic words.
constexpr double kToolGapFloor = 0.6;

// Per-thread scratch space, so a vector scan allocates nothing per document.
std::vector<float>& cosine_scratch() {
  thread_local std::vector<float> cosine;
  return cosine;
}

using Scored = std::vector<std::pair<float, uint32_t>>;  // (score, doc)

// Keeps the `n` best pairs, best first (ties: the newer document).
void keep_best(Scored& v, size_t n) {
  auto better = [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second > b.second);
  };
  if (v.size() > n) {
    std::nth_element(v.begin(), v.begin() + n, v.end(), better);
    v.resize(n);
  }
  std::sort(v.begin(), v.end(), better);
}

// One recall over one tenant, in the steps of the comment at the top.
class Ranking {
 public:
  Ranking(const Catalog& catalog, const TenantState& t, const Embedder* embedder, const RecallInput& in)
      : catalog_(catalog),
        t_(t),
        in_(in),
        query_(query_terms(in.query)),
        coverage_(query_, t.text),
        spoken_turns_(t.text.postings(spoken_turn_term())),
        asked_turns_(t.text.postings(asked_turn_term())) {
    if (embedder && !query_.words.empty()) query_vector_ = quantize(embedder->embed(content_words(query_)));
  }

  std::vector<RankedRecord> run() {
    if (query_.hashes.empty() || !resolve_filter()) return {};
    now_ = in_.as_of_ms ? *in_.as_of_ms : wall_clock_ms();
    limit_ = static_cast<uint32_t>(t_.docs.size());
    if (in_.as_of_ms)
      limit_ = static_cast<uint32_t>(std::upper_bound(t_.doc_ts.begin(), t_.doc_ts.end(), *in_.as_of_ms) -
                                     t_.doc_ts.begin());
    pool_ = std::max<size_t>(kMinPool, static_cast<size_t>(std::min<int64_t>(in_.top_k, 100000)) * 2);
    full_match_ = full_match_score(query_, t_.text);
    terms_ = weighted_terms(query_, t_.text);
    Scored lexical = lexical_candidates();
    Scored nearest = vector_candidates();
    std::vector<RankedRecord> ranked = fuse(lexical, nearest);
    const bool conversation = from_a_conversation(catalog_, t_.text, ranked);
    if (conversation) favour_named_speaker(ranked);
    if (query_.asks_present && conversation) {
      favour_later_turns(ranked);
      yield_to_restatements(ranked);
    }
    if (lifts_kind(query_.asks_for) && !query_.asks_present && conversation) favour_asked_kind(ranked);
    favour_coverage(catalog_, coverage_, conversation, ranked);
    keep_top_k(ranked);
    rescore(ranked);
    const std::vector<CutEvidence> found = evidence(ranked);
    if (!worth_answering(ranked, found)) return closest(ranked, found);
    cut_unlikely(catalog_, ranked, found, shared_recency(ranked));
    return ranked;
  }

 private:
  // Whether the candidates answer the query in full: the best of them, with
  // what the others hold of the query beside it, reaches the answer floor,
  // and a query naming only tools the tenant does not know is matched
  // mostly.
  bool worth_answering(const std::vector<RankedRecord>& ranked, const std::vector<CutEvidence>& found) const {
    size_t best = 0;
    for (size_t i = 1; i < ranked.size(); ++i)
      if (ranked[i].similarity > ranked[best].similarity) best = i;
    if (ranked.empty() || joint_similarity(ranked, found, best) < kAnswerFloor) return false;
    return ranked[best].similarity >= kToolGapFloor || knows_a_named_tool();
  }

  // A weak answer: the first candidate that holds a word of the query,
  // alone. Such a store may lack what the query asks, or hold it in other
  // words ("the nightly analytics tables" asked of a note on a reporting
  // schema refreshed nightly, "analytics" read as a kind of tool it never
  // names); a reply of nothing would tell the reader it stores nothing on
  // it, which costs more than one memory to read. A store none of whose
  // candidates holds a word of the query answers nothing.
  static std::vector<RankedRecord> closest(const std::vector<RankedRecord>& ranked,
                                           const std::vector<CutEvidence>& found) {
    for (size_t i = 0; i < ranked.size(); ++i)
      if (found[i].coverage > 0.0) return {ranked[i]};
    return {};
  }

  // The best candidate's similarity, scaled by how much more of the query's
  // own words the candidates hold together than it holds alone. A query
  // whose words sit in two memories ("the emails the app sends": one note
  // on email, one on the app) matches each weakly, and the store still
  // holds what it asks about.
  double joint_similarity(const std::vector<RankedRecord>& ranked, const std::vector<CutEvidence>& found,
                          size_t best) const {
    const double alone = found[best].coverage;
    if (alone <= 0.0) return ranked[best].similarity;
    std::vector<uint32_t> docs;
    for (const RankedRecord& r : ranked) docs.push_back(catalog_.record(r.seq).doc);
    return ranked[best].similarity * coverage_.jointly(docs) / alone;
  }

  // The part of every candidate's score that the age of the oldest of them
  // gives alike. It says nothing about the question; left in, a store a
  // month old would answer with fewer memories than the same store fresh.
  double shared_recency(const std::vector<RankedRecord>& ranked) const {
    if (ranked.empty()) return 0.0;
    double least = 1.0;
    for (const RankedRecord& r : ranked) least = std::min(least, r.recency);
    return normalized(t_.weights).recency * least;
  }

  // False when a tag filter names only tags no record carries.
  bool resolve_filter() {
    if (!in_.tag_filter || in_.tag_filter->empty()) return true;
    for (const std::string& tag : *in_.tag_filter) {
      int64_t id = catalog_.find_tag(tag);
      if (id >= 0) filter_.push_back(static_cast<uint32_t>(id));
    }
    return !filter_.empty();
  }

  // False when the query names tools and the tenant never mentions any of
  // them, neither as the vocabulary names it nor by all the words of its
  // name, in one memory or several: a question about GraphQL in a store
  // that never names it is not answered by the memories that share its
  // other words. A store holding the name's words may call the tool so in
  // its own way, or the words only read as a name in the query ("the
  // emails the app sends" is no email app).
  bool knows_a_named_tool() const {
    if (query_.tools.empty()) return true;
    auto held = [&](uint64_t term) { return t_.text.document_frequency(term) > 0; };
    return std::any_of(query_.tools.begin(), query_.tools.end(), [&](const QueryTerms::NamedTool& tool) {
      return std::any_of(tool.concepts.begin(), tool.concepts.end(), held) ||
             std::all_of(tool.words.begin(), tool.words.end(), held);
    });
  }

  // The common case (current records, no filter) reads one byte per record.
  bool visible(uint32_t doc) const {
    if (!in_.as_of_ms && filter_.empty()) return (t_.doc_flags[doc] & kHidden) == 0;
    const RecordMeta& r = catalog_.record(t_.docs[doc]);
    if (in_.as_of_ms ? !r.visible_at(*in_.as_of_ms) : !r.current()) return false;
    if (filter_.empty()) return true;
    for (uint32_t tag : r.tags)
      if (std::find(filter_.begin(), filter_.end(), tag) != filter_.end()) return true;
    return false;
  }

  Scored lexical_candidates() {
    Scored lexical = t_.text.best(terms_, limit_, pool_, [this](uint32_t doc) { return visible(doc); });
    for (const auto& [score, doc] : lexical) lexical_.emplace_back(doc, score);
    std::sort(lexical_.begin(), lexical_.end());
    return lexical;
  }

  // A document's BM25 score for the query: known for the lexical pool,
  // looked up for the few others fusion asks about.
  float lexical_score(uint32_t doc) const {
    auto it = std::lower_bound(lexical_.begin(), lexical_.end(), std::make_pair(doc, -HUGE_VALF));
    return it != lexical_.end() && it->first == doc ? it->second : t_.text.score_of(terms_, doc);
  }

  Scored vector_candidates() const {
    Scored nearest;
    if (query_vector_.empty()) return nearest;
    if (t_.graph) {
      for (const auto& [sim, seq] : t_.graph->nearest(query_vector_, pool_ * 2)) {
        if (!catalog_.has(seq)) continue;
        uint32_t doc = catalog_.record(seq).doc;
        if (doc < limit_ && sim > kMinVectorOnly && visible(doc)) nearest.emplace_back(sim, doc);
      }
    } else {
      std::vector<float>& cosine = cosine_scratch();
      t_.vectors.scan(query_vector_, limit_, cosine);
      float floor = kMinVectorOnly;  // below it a vector alone is no evidence
      for (uint32_t doc = 0; doc < cosine.size(); ++doc) {
        float sim = cosine[doc];
        if (sim <= floor || !visible(doc)) continue;
        nearest.emplace_back(sim, doc);
        if (nearest.size() >= pool_ * 8) {
          keep_best(nearest, pool_);
          floor = nearest.back().first;
        }
      }
    }
    keep_best(nearest, pool_);
    return nearest;
  }

  // A record's own similarity: its share of a full lexical match and the
  // cosine, fused.
  double own_similarity(uint32_t doc) const {
    double lexical = lexical_similarity(lexical_score(doc), full_match_);
    float cosine = query_vector_.empty() ? 0.0f : std::max(0.0f, t_.vectors.similarity(doc, query_vector_));
    if (lexical == 0.0 && cosine < kMinVectorOnly) return 0.0;
    return fuse_similarity(lexical, cosine, !query_vector_.empty());
  }

  // Turns of one conversation: both spoken turns ("Name: ..."), written
  // close together, `b` with words of its own. Notes written in one burst
  // are no conversation: each stands on its own.
  bool follows(uint32_t a, uint32_t b) const {
    return b < limit_ && std::llabs(t_.doc_ts[a] - t_.doc_ts[b]) <= kContiguityMs && t_.text.length(b) > 0 &&
           visible(b) && spoken(a) && spoken(b);
  }

  // A turn that ends in a question (never one out of range).
  bool asked(uint32_t doc) const { return doc < limit_ && TextIndex::holds(asked_turns_, doc); }

  bool spoken(uint32_t doc) const { return TextIndex::holds(spoken_turns_, doc); }

  std::vector<RankedRecord> fuse(const Scored& lexical, const Scored& nearest) const {
    std::vector<uint32_t> docs;
    docs.reserve((lexical.size() + nearest.size()) * 3);
    for (const Scored* list : {&lexical, &nearest})
      for (const auto& entry : *list) {
        docs.push_back(entry.second);
        if (follows(entry.second, entry.second + 1)) docs.push_back(entry.second + 1);
        if (follows(entry.second, entry.second + 2)) docs.push_back(entry.second + 2);
      }
    std::sort(docs.begin(), docs.end());
    docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    std::vector<RankedRecord> ranked;
    ranked.reserve(docs.size());
    double best = 0.0;
    for (uint32_t doc : docs) {
      double before = doc > 0 && follows(doc, doc - 1) ? own_similarity(doc - 1) : 0.0;
      double before2 = doc > 1 && follows(doc, doc - 2) ? own_similarity(doc - 2) : 0.0;
      RankedRecord r;
      r.seq = t_.docs[doc];
      r.similarity =
          std::min(1.0, (asked(doc) ? kAskedTurnShare : 1.0) * own_similarity(doc) +
                   (asked(doc - 1) ? kFromQuestion : kFromPrevious) * before + kFromSecondPrevious * before2);
      r.pinned = catalog_.record(r.seq).pinned();
      // A pinned record stays whenever it matches at all.
      if (r.similarity <= 0.0 || (r.similarity < kRelevanceFloor && !r.pinned)) continue;
      if (!r.pinned) best = std::max(best, r.similarity);
      ranked.push_back(r);
    }
    std::erase_if(ranked, [&](const RankedRecord& r) { return r.similarity < kShareOfBest * best && !r.pinned; });
    return ranked;
  }

  // A question naming one of the people who speak asks about them: their
  // own turns hold the answer, or what the other says to them ("the shed
  // you started in August"); what the other says of themselves rarely does.
  // A name that speaks counts for little in BM25 (half the turns are that
  // person's), so the other's turns are scaled down instead.
  void favour_named_speaker(std::vector<RankedRecord>& ranked) const {
    const std::vector<uint64_t> named = named_speakers();
    if (named.size() != 1 || ranked.size() < kFewTurns) return;
    for (RankedRecord& r : ranked) {
      const uint32_t doc = catalog_.record(r.seq).doc;
      if (spoken(doc) && !t_.text.contains(named.front(), doc) && !t_.text.contains(addressed_turn_term(), doc))
        r.similarity *= kOtherSpeakerShare;
    }
  }

  // A question about the present state of something, asked of a
  // conversation (nearly every candidate a spoken turn): a turn gains
  // similarity by how late it was said among the candidates (up to
  // kLaterTurnGain for the latest), so that where a value changed in the
  // chat the newer turn comes before the one it replaced. Notes, even
  // "Label: text" ones, are left alone: a note says when it is superseded.
  void favour_later_turns(std::vector<RankedRecord>& ranked) const {
    uint32_t first = UINT32_MAX, last = 0;
    for (const RankedRecord& r : ranked) {
      first = std::min(first, catalog_.record(r.seq).doc);
      last = std::max(last, catalog_.record(r.seq).doc);
    }
    if (last <= first) return;
    for (RankedRecord& r : ranked) {
      double lateness = static_cast<double>(catalog_.record(r.seq).doc - first) / static_cast<double>(last - first);
      r.similarity = std::min(1.0, r.similarity * (1.0 + kLaterTurnGain * lateness));
    }
  }

  // The same question: where a speaker says a subject again later (a later
  // turn holding the same words of the query, "stuck on V3" and then "my
  // first V4"), the earlier turn most likely holds the value the later one
  // replaced. Matching about as well as the later (at most 1 /
  // kRestatedShare above it), it goes just below it. A reply taking over
  // the earlier turn's similarity is the same exchange, no restatement.
  void yield_to_restatements(std::vector<RankedRecord>& ranked) const {
    std::vector<std::pair<uint32_t, RankedRecord*>> turns;  // in the order said
    for (RankedRecord& r : ranked) turns.emplace_back(catalog_.record(r.seq).doc, &r);
    std::sort(turns.begin(), turns.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint64_t> held;
    for (const auto& turn : turns) held.push_back(query_words_held(turn.first));
    const std::vector<uint64_t> named = named_speakers();
    // From the latest back, so that a subject said three times yields in turn.
    for (size_t x = turns.size(); x-- > 0;) {
      RankedRecord& earlier = *turns[x].second;
      for (size_t y = x + 1; y < turns.size() && held[x] != 0; ++y) {
        const RankedRecord& later = *turns[y].second;
        if (turns[y].first <= turns[x].first + 2 || held[y] != held[x] ||
            !same_speaker(named, turns[x].first, turns[y].first))
          continue;
        if (earlier.similarity >= later.similarity && later.similarity >= kRestatedShare * earlier.similarity)
          earlier.similarity = kBelowRestatement * later.similarity;
      }
    }
  }

  // A question asking for a kind of answer (a number, a place, a person, a
  // liking), asked of a conversation: a turn holding that kind gains on
  // turns that only share the question's words. Not when it asks how things
  // stand now: the value replaced is of the same kind, and the later turn
  // decides (favour_later_turns).
  void favour_asked_kind(std::vector<RankedRecord>& ranked) const {
    const uint64_t kind = answer_kind_term(query_.asks_for);
    for (RankedRecord& r : ranked)
      if (t_.text.contains(kind, catalog_.record(r.seq).doc))
        r.similarity = std::min(1.0, r.similarity * (1.0 + kAnswerKindGain));
  }

  // Which of the query's own terms (the first 64 that count) a document
  // holds, as bits.
  uint64_t query_words_held(uint32_t doc) const {
    uint64_t bits = 0;
    for (size_t i = 0; i < query_.hashes.size() && i < 64; ++i)
      if (query_.weights[i] > 0.0f && t_.text.contains(query_.hashes[i], doc)) bits |= uint64_t{1} << i;
    return bits;
  }

  // The speaker terms of the people the query names who speak in the tenant.
  std::vector<uint64_t> named_speakers() const {
    std::vector<uint64_t> out;
    for (uint64_t h : query_.hashes)
      if (t_.text.document_frequency(speaker_term(h)) > 0) out.push_back(speaker_term(h));
    return out;
  }

  // Whether two turns are one speaker's, as far as the query tells: when it
  // names people who speak, both are one of theirs; else it cannot tell.
  bool same_speaker(const std::vector<uint64_t>& named, uint32_t a, uint32_t b) const {
    if (named.empty()) return true;
    return std::any_of(named.begin(), named.end(),
                       [&](uint64_t s) { return t_.text.contains(s, a) && t_.text.contains(s, b); });
  }

  // The top_k most similar, and every pinned record among the rest.
  void keep_top_k(std::vector<RankedRecord>& ranked) const {
    std::sort(ranked.begin(), ranked.end(), [](const RankedRecord& a, const RankedRecord& b) {
      return a.similarity > b.similarity || (a.similarity == b.similarity && a.seq > b.seq);
    });
    size_t keep = std::min(ranked.size(), static_cast<size_t>(in_.top_k));
    auto end = std::stable_partition(ranked.begin() + keep, ranked.end(),
                                     [](const RankedRecord& r) { return r.pinned; });
    ranked.erase(end, ranked.end());
  }

  // Per record: the share of the query's own terms, weighted as in a full
  // match, that it holds, whether it is a turn of a conversation, and its
  // length.
  std::vector<CutEvidence> evidence(const std::vector<RankedRecord>& ranked) const {
    std::vector<uint32_t> docs;
    for (const RankedRecord& r : ranked) docs.push_back(catalog_.record(r.seq).doc);
    const std::vector<double> coverage = coverage_.of(docs);
    std::vector<CutEvidence> out;
    for (size_t i = 0; i < ranked.size(); ++i)
      out.push_back({coverage[i], spoken(docs[i]), catalog_.record(ranked[i].seq).payload_chars});
    return out;
  }

  void rescore(std::vector<RankedRecord>& ranked) const {
    std::unordered_set<uint64_t> wanted(query_.hashes.begin(), query_.hashes.end());
    if (in_.tag_filter)
      for (const std::string& tag : *in_.tag_filter)
        for (uint64_t h : query_terms(tag).hashes) wanted.insert(h);
    std::vector<uint32_t> seeds;
    for (size_t i = 0; i < ranked.size() && seeds.size() < kSeeds; ++i) seeds.push_back(ranked[i].seq);
    score_and_order(catalog_, t_, seeds, wanted, now_, ranked, query_.intent_tags);
  }

  const Catalog& catalog_;
  const TenantState& t_;
  const RecallInput& in_;
  QueryTerms query_;
  const TermCoverage coverage_;
  // The postings of the marks of spoken turns and of turns that ask.
  const PostingList* spoken_turns_;
  const PostingList* asked_turns_;
  QuantizedVector query_vector_;
  WeightedTerms terms_;
  std::vector<std::pair<uint32_t, float>> lexical_;  // the lexical pool's scores, by document
  std::vector<uint32_t> filter_;
  int64_t now_ = 0;
  float full_match_ = 0.0f;
  uint32_t limit_ = 0;
  size_t pool_ = 0;
};

}  // namespace

const Embedder* Store::ranking_embedder() const { return settings_.embedding.empty() ? nullptr : embedder_.get(); }

std::vector<RankedRecord> Store::rank_locked(const RecallInput& in) const {
  const TenantState* t = catalog_.tenant(in.tenant);
  if (!t || in.top_k <= 0 || in.budget_tokens <= 0) return {};
  return Ranking(catalog_, *t, ranking_embedder(), in).run();
}

Object Store::ranked_value(SqliteDb& db, const RankedRecord& r) {
  Object o = record_value(db, r.seq);
  o.set("score", rounded(r.score, 4));
  o.set("score_breakdown", Object{{"similarity", rounded(r.similarity, 4)},
                                  {"recency", rounded(r.recency, 4)},
                                  {"causal_proximity", rounded(r.causal, 4)},
                                  {"importance", rounded(r.importance, 4)},
                                  {"tag_overlap", rounded(r.tag, 4)}});
  o.set("pinned", r.pinned);
  return o;
}

List Store::recall(const RecallInput& in) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ++recalls_;
  std::vector<RankedRecord> ranked = rank_locked(in);
  return ranked.empty() ? List() : fit_to_budget(ranked, in.budget_tokens);
}

List Store::fit_to_budget(const std::vector<RankedRecord>& ranked, int64_t budget_tokens) {
  List out;
  ReaderLease db = lease_reader();
  ReadTransaction reads(*db);
  int64_t used = 0;
  for (const RankedRecord& r : ranked) {
    int64_t cost = catalog_.record(r.seq).payload_chars / 4;
    if (used + cost > budget_tokens) continue;
    used += cost;
    out.emplace_back(ranked_value(*db, r));
  }
  return out;
}

}  // namespace velk
