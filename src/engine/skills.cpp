// recall_skills: recall's composite ranking, over a tenant's skills only.
//
// Candidates are the current records tagged "skill" with some similarity to
// the query (lexical, from the tenant's postings, relative to the best skill;
// or a cosine of at least kMinVectorOnly), and every pinned skill whatever
// its similarity. Each is scored by the tenant's weights over similarity,
// recency, causal proximity to the best matches, importance and tag overlap,
// and the best that fit the token budget are returned.
#include <algorithm>
#include <unordered_set>

#include "engine/composite_score.h"
#include "engine/record_roles.h"
#include "engine/recall_signals.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr float kMinVectorOnly = 0.25f;
constexpr size_t kSeeds = 3;

// Lexical scores of the whole tenant, zeroed again after each use.
struct LexicalScratch {
  std::vector<float> scores;
  std::vector<uint32_t> touched;
  void reset() {
    for (uint32_t doc : touched) scores[doc] = 0.0f;
    touched.clear();
  }
};

class SkillRanking {
 public:
  SkillRanking(const Catalog& catalog, const TenantState& t, const Embedder* embedder, const std::string& query)
      : catalog_(catalog), t_(t), query_(query_terms(query)) {
    if (embedder && !query_.words.empty()) query_vector_ = quantize(embedder->embed(content_words(query_)));
  }

  std::vector<RankedRecord> run(const std::vector<uint32_t>& skills) {
    thread_local LexicalScratch sc;
    const uint32_t limit = t_.text.size();
    if (sc.scores.size() < limit) sc.scores.resize(limit, 0.0f);
    if (!query_.hashes.empty()) t_.text.score(weighted_terms(query_, t_.text), limit, sc.scores, sc.touched);
    const float full = full_match_score(query_, t_.text);
    std::vector<RankedRecord> ranked;
    for (uint32_t doc : skills) {
      if (t_.doc_flags[doc] & kHidden) continue;
      RankedRecord r;
      r.seq = t_.docs[doc];
      r.pinned = catalog_.record(r.seq).pinned();
      r.similarity = similarity(doc < limit ? lexical_similarity(sc.scores[doc], full) : 0.0, doc);
      if (r.similarity > 0.0 || r.pinned) ranked.push_back(r);
    }
    sc.reset();
    rescore(ranked);
    return ranked;
  }

 private:
  double similarity(double lexical, uint32_t doc) const {
    float cosine = query_vector_.empty() ? 0.0f : std::max(0.0f, t_.vectors.similarity(doc, query_vector_));
    if (lexical == 0.0 && cosine < kMinVectorOnly) return 0.0;
    return fuse_similarity(lexical, cosine, !query_vector_.empty());
  }

  void rescore(std::vector<RankedRecord>& ranked) const {
    std::sort(ranked.begin(), ranked.end(), [](const RankedRecord& a, const RankedRecord& b) {
      return a.similarity > b.similarity || (a.similarity == b.similarity && a.seq > b.seq);
    });
    std::vector<uint32_t> seeds;
    for (size_t i = 0; i < ranked.size() && seeds.size() < kSeeds; ++i)
      if (ranked[i].similarity > 0.0) seeds.push_back(ranked[i].seq);
    std::unordered_set<uint64_t> wanted(query_.hashes.begin(), query_.hashes.end());
    // Skills are all one kind of memory: what kind a question asks for does
    // not tell them apart.
    score_and_order(catalog_, t_, seeds, wanted, wall_clock_ms(), ranked, {});
  }

  const Catalog& catalog_;
  const TenantState& t_;
  QueryTerms query_;
  QuantizedVector query_vector_;
};

}  // namespace

std::vector<uint32_t> Store::skill_docs(const TenantState& t) {
  std::lock_guard<std::mutex> guard(skill_docs_mu_);
  TaggedDocs& cached = skill_docs_[t.index];
  const int64_t tag = catalog_.find_tag(kSkillTag);
  const uint32_t total = static_cast<uint32_t>(t.docs.size());
  for (; tag >= 0 && cached.scanned < total; ++cached.scanned) {
    const RecordMeta& r = catalog_.record(t.docs[cached.scanned]);
    if (std::find(r.tags.begin(), r.tags.end(), static_cast<uint32_t>(tag)) != r.tags.end())
      cached.docs.push_back(cached.scanned);
  }
  return cached.docs;
}

List Store::recall_skills(const RecallInput& in) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ++skill_recalls_;
  List out;
  const TenantState* t = catalog_.tenant(in.tenant);
  if (!t || in.budget_tokens <= 0) return out;
  std::vector<RankedRecord> ranked = SkillRanking(catalog_, *t, ranking_embedder(), in.query).run(skill_docs(*t));
  return ranked.empty() ? out : fit_to_budget(ranked, in.budget_tokens);
}

}  // namespace velk
