// Recall: find a tenant's records most relevant to a query and rank them.
//
// 1. Candidates: the best lexical matches (BM25 over the tenant's postings)
//    and the nearest vectors (an exact scan, or the HNSW graph), among the
//    records visible to the call (current, or as of `as_of_ms`; carrying a
//    tag of `tag_filter` when one is given).
// 2. Similarity fuses the two kinds of evidence; the `top_k` most similar
//    candidates (and any pinned candidate) are rescored.
// 3. The score adds recency, causal proximity to the best matches,
//    importance and tag overlap, each 0..1, weighted by the tenant's weights.
// 4. The answer is the rescored records in score order that fit the token
//    budget (a payload costs its characters / 4).
#include <algorithm>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include "engine/numbers.h"
#include "engine/recall_signals.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr size_t kMinPool = 50;
// Below this cosine a record that shares no term with the query is noise.
constexpr float kMinVectorOnly = 0.2f;
// Records written this close together are neighbours in one conversation.
constexpr int64_t kContiguityMs = 10 * 60 * 1000;
constexpr double kFromPrevious = 0.3;
constexpr double kFromNext = 0.1;

double tune(const char* name, double def) {
  const char* v = getenv((std::string("VELK_TUNE_") + name).c_str());
  return v ? atof(v) : def;
}
constexpr size_t kSeeds = 3;

// Per-thread scratch space, so a recall allocates nothing per document.
struct Scratch {
  std::vector<float> lexical;
  std::vector<uint32_t> touched;
  std::vector<float> cosine;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Zeroes the lexical scores a recall touched, however the recall ends.
struct ScratchReset {
  Scratch& s;
  ~ScratchReset() {
    for (uint32_t doc : s.touched) s.lexical[doc] = 0.0f;
    s.touched.clear();
  }
};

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

}  // namespace

std::vector<RankedRecord> Store::rank_locked(const RecallInput& in) const {
  std::vector<RankedRecord> ranked;
  const TenantState* tp = catalog_.tenant(in.tenant);
  if (!tp || in.top_k <= 0 || in.budget_tokens <= 0) return ranked;
  const TenantState& t = *tp;
  QueryTerms query = query_terms(in.query);
  if (query.hashes.empty()) return ranked;

  // Visibility: the tag filter, and the store as it stands or stood.
  std::vector<uint32_t> filter;
  if (in.tag_filter && !in.tag_filter->empty()) {
    for (const std::string& tag : *in.tag_filter) {
      int64_t id = catalog_.find_tag(tag);
      if (id >= 0) filter.push_back(static_cast<uint32_t>(id));
    }
    if (filter.empty()) return ranked;
  }
  const int64_t now = in.as_of_ms ? *in.as_of_ms : wall_clock_ms();
  uint32_t limit = static_cast<uint32_t>(t.docs.size());
  if (in.as_of_ms)
    limit = static_cast<uint32_t>(std::upper_bound(t.doc_ts.begin(), t.doc_ts.end(), *in.as_of_ms) -
                                  t.doc_ts.begin());
  auto visible = [&](uint32_t seq) {
    const RecordMeta& r = catalog_.record(seq);
    if (in.as_of_ms ? !r.visible_at(*in.as_of_ms) : !r.current()) return false;
    if (filter.empty()) return true;
    for (uint32_t tag : r.tags)
      if (std::find(filter.begin(), filter.end(), tag) != filter.end()) return true;
    return false;
  };
  const size_t pool = std::max<size_t>(kMinPool, static_cast<size_t>(std::min<int64_t>(in.top_k, 100000)) * 2);

  // Lexical candidates.
  Scratch& sc = scratch();
  if (sc.lexical.size() < limit) sc.lexical.resize(limit, 0.0f);
  sc.touched.clear();
  ScratchReset reset{sc};
  t.text.score(query.hashes, limit, sc.lexical, sc.touched);
  Scored lexical;
  for (uint32_t doc : sc.touched)
    if (visible(t.docs[doc])) lexical.emplace_back(sc.lexical[doc], doc);
  keep_best(lexical, pool);

  // Vector candidates.
  QuantizedVector qv;
  if (embedder_) qv = quantize(embedder_->embed(query.words));
  Scored nearest;
  if (!qv.empty() && t.graph) {
    for (const auto& [sim, seq] : t.graph->nearest(qv, pool * 2)) {
      if (!catalog_.has(seq)) continue;
      uint32_t doc = catalog_.record(seq).doc;
      if (doc < limit && visible(seq)) nearest.emplace_back(sim, doc);
    }
  } else if (!qv.empty()) {
    t.vectors.scan(qv, limit, sc.cosine);
    float floor = 0.0f;
    for (uint32_t doc = 0; doc < sc.cosine.size(); ++doc) {
      float sim = sc.cosine[doc];
      if (sim <= floor || !visible(t.docs[doc])) continue;
      nearest.emplace_back(sim, doc);
      if (nearest.size() >= pool * 8) {
        keep_best(nearest, pool);
        floor = nearest.back().first;
      }
    }
  }
  keep_best(nearest, pool);

  // Fuse: every candidate gets both kinds of evidence, its own and, through
  // temporal contiguity, some of its neighbours' (a reply written right after
  // a matching question is likely what the question was about).
  float top_bm25 = lexical.empty() ? 0.0f : lexical.front().first;
  auto own = [&](uint32_t doc) {
    double lexical_part = top_bm25 > 0.0f ? sc.lexical[doc] / top_bm25 : 0.0;
    float cosine = qv.empty() ? 0.0f : std::max(0.0f, t.vectors.similarity(doc, qv));
    if (lexical_part == 0.0 && cosine < kMinVectorOnly) return 0.0;
    return fuse_similarity(lexical_part, cosine, !qv.empty());
  };
  auto adjacent = [&](uint32_t a, uint32_t b) {
    return b < limit && std::llabs(t.doc_ts[a] - t.doc_ts[b]) <= kContiguityMs && visible(t.docs[b]);
  };
  std::unordered_set<uint32_t> docs;
  for (const Scored* list : {&lexical, &nearest})
    for (const auto& entry : *list) {
      docs.insert(entry.second);
      if (adjacent(entry.second, entry.second + 1)) docs.insert(entry.second + 1);
      if (adjacent(entry.second, entry.second + 2)) docs.insert(entry.second + 2);
    }
  for (uint32_t doc : docs) {
    double mine = own(doc);
    double before = doc > 0 && adjacent(doc, doc - 1) ? own(doc - 1) : 0.0;
    double before2 = doc > 1 && adjacent(doc, doc - 2) && adjacent(doc - 1, doc - 2) ? own(doc - 2) : 0.0;
    double after = adjacent(doc, doc + 1) ? own(doc + 1) : 0.0;
    double similarity = mine + tune("PREV", kFromPrevious) * before + tune("PREV2", 0.0) * before2 + tune("NEXT", kFromNext) * after;
    if (similarity <= 0.0) continue;
    RankedRecord r;
    r.seq = t.docs[doc];
    r.similarity = clamp01(similarity);
    r.pinned = catalog_.record(r.seq).pinned();
    ranked.push_back(r);
  }
  std::sort(ranked.begin(), ranked.end(), [](const RankedRecord& a, const RankedRecord& b) {
    return a.similarity > b.similarity || (a.similarity == b.similarity && a.seq > b.seq);
  });
  size_t keep = std::min(ranked.size(), static_cast<size_t>(in.top_k));
  auto pinned_end = std::stable_partition(ranked.begin() + keep, ranked.end(),
                                          [](const RankedRecord& r) { return r.pinned && r.similarity > 0.0; });
  ranked.erase(pinned_end, ranked.end());

  // Rescore with the other signals.
  std::unordered_set<uint64_t> wanted(query.hashes.begin(), query.hashes.end());
  if (in.tag_filter)
    for (const std::string& tag : *in.tag_filter)
      for (uint64_t h : query_terms(tag).hashes) wanted.insert(h);
  std::vector<uint32_t> seeds;
  for (size_t i = 0; i < ranked.size() && seeds.size() < kSeeds; ++i) seeds.push_back(ranked[i].seq);
  CausalNeighbourhood near(catalog_, seeds);
  const SignalWeights w = normalized(t.weights);
  for (RankedRecord& r : ranked) {
    const RecordMeta& m = catalog_.record(r.seq);
    r.recency = recency_of(m.ts_ms, now);
    r.importance = clamp01(m.importance);
    r.causal = near.proximity(r.seq);
    r.tag = tag_overlap(catalog_, m, wanted);
    r.score = w.similarity * r.similarity + w.recency * r.recency + w.causal_proximity * r.causal +
              w.importance * r.importance + w.tag_overlap * r.tag;
  }
  std::sort(ranked.begin(), ranked.end(), [](const RankedRecord& a, const RankedRecord& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.seq > b.seq;
  });
  return ranked;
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
  List out;
  std::vector<RankedRecord> ranked = rank_locked(in);
  if (ranked.empty()) return out;
  ReaderLease db = lease_reader();
  int64_t used = 0;
  for (const RankedRecord& r : ranked) {
    int64_t cost = catalog_.record(r.seq).payload_chars / 4;
    if (used + cost > in.budget_tokens) continue;
    used += cost;
    out.emplace_back(ranked_value(*db, r));
  }
  return out;
}

}  // namespace velk
