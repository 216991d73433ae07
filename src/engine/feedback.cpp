// Learning from recall feedback. The agent names the recalled memories it
// used and those it ignored. Signals on which the used memories beat the
// ignored ones gain weight for the tenant (multiplicatively, each weight kept
// between 0.02 and 0.8 of the total), used memories gain a little importance
// and ignored ones lose a little. Pinned memories keep their importance.
#include <algorithm>
#include <array>
#include <cmath>

#include "engine/numbers.h"
#include "engine/recall_signals.h"
#include "engine/store.h"
#include "engine/string_list_codec.h"
#include "engine/text_format.h"

namespace velk {
namespace {

// Each signal's weight is multiplied by exp(0.5 · quality · (used mean − ignored mean)). A gap of
// 0.4 at quality 1 scales the weight by exp(0.2), about 1.22, before bounding.
constexpr double kLearningRate = 0.5;
constexpr double kMinWeight = 0.02;
constexpr double kMaxWeight = 0.8;
// A used memory gains 0.05 scaled by quality, while an ignored one loses a fixed 0.03 whatever the
// quality.
constexpr float kUsedLift = 0.05f;
constexpr float kUnusedDrop = 0.03f;
constexpr float kFeedbackCeiling = 0.9f;  // feedback never pins a memory
constexpr float kFeedbackFloor = 0.05f;

constexpr int kSignals = 5;
using Signals = std::array<double, kSignals>;

// The order here must match from_array and the positions that of fills.
Signals as_array(const SignalWeights& w) {
  return {w.similarity, w.recency, w.causal_proximity, w.importance, w.tag_overlap};
}

SignalWeights from_array(const Signals& a) { return {a[0], a[1], a[2], a[3], a[4]}; }

// Scales to sum 1 with every weight inside the bounds.
Signals bounded(Signals w) {
  // Each round rescales the weights to sum 1 and then clamps them to the bounds. Clamping changes
  // the sum, so the rounds repeat, and the last division makes the sum exactly 1.
  for (int round = 0; round < 4; ++round) {
    double total = 0.0;
    for (double x : w) total += x;
    for (double& x : w) x = std::min(kMaxWeight, std::max(kMinWeight, x / total));
  }
  double total = 0.0;
  for (double x : w) total += x;
  for (double& x : w) x /= total;
  return w;
}

std::string weights_text(const SignalWeights& w) {
  return "similarity " + two_decimals(w.similarity) + " · recency " + two_decimals(w.recency) + " · causal " +
         two_decimals(w.causal_proximity) + " · importance " + two_decimals(w.importance) + " · tag " +
         two_decimals(w.tag_overlap);
}

// The five signals of rated memories for the query they were recalled by.
class RatedSignals {
 public:
  RatedSignals(const Catalog& catalog, const TenantState& t, const Embedder* embedder,
               const std::string& query, const std::vector<uint32_t>& used)
      : catalog_(catalog), t_(t), query_(query_terms(query)), near_(catalog, used), now_(wall_clock_ms()) {
    // near_ measures causal proximity to the used memories, and now_ is read once so every rated
    // memory ages against the same instant. The query is embedded only with an embedder and at
    // least one word; otherwise the cosine counts 0.
    if (embedder && !query_.words.empty()) vector_ = quantize(embedder->embed(query_.words));
    wanted_.insert(query_.hashes.begin(), query_.hashes.end());
  }

  Signals mean(const std::vector<uint32_t>& seqs) const {
    Signals m{};
    for (uint32_t seq : seqs) {
      Signals s = of(seq);
      // Each sample is divided before it is added. An empty list gives all zeros, though
      // recall_feedback asks only with both lists non-empty.
      for (int i = 0; i < kSignals; ++i) m[i] += s[i] / static_cast<double>(seqs.size());
    }
    return m;
  }

 private:
  Signals of(uint32_t seq) const {
    const RecordMeta& r = catalog_.record(seq);
    size_t hits = 0;
    for (uint64_t h : query_.hashes) hits += t_.text.contains(h, r.doc);
    // The share of query term hashes the record's text holds; 2 of 4 gives 0.5.
    double lexical = query_.hashes.empty() ? 0.0 : static_cast<double>(hits) / query_.hashes.size();
    // Negative cosines count as 0.
    double cosine = vector_.empty() ? 0.0 : std::max(0.0f, t_.vectors.similarity(r.doc, vector_));
    return Signals{fuse_similarity(lexical, cosine, !vector_.empty()), recency_of(r.ts_ms, now_),
                   near_.proximity(seq), clamp01(r.importance), tag_overlap(catalog_, r, wanted_, query_.intent_tags)};
  }

  const Catalog& catalog_;
  const TenantState& t_;
  QueryTerms query_;
  QuantizedVector vector_;
  std::unordered_set<uint64_t> wanted_;
  CausalNeighbourhood near_;
  int64_t now_;
};

// New importance for the rated memories that may change.
std::vector<std::pair<uint32_t, float>> importance_changes(const Catalog& catalog,
                                                           const std::vector<uint32_t>& used,
                                                           const std::vector<uint32_t>& unused,
                                                           double quality) {
  std::vector<std::pair<uint32_t, float>> changes;
  for (uint32_t seq : used) {
    const RecordMeta& r = catalog.record(seq);
    // Pinned memories and those already at the ceiling are skipped. Otherwise the lift is capped:
    // 0.88 plus 0.05 becomes 0.9.
    if (!r.pinned() && r.importance < kFeedbackCeiling)
      changes.emplace_back(
          seq, std::min(kFeedbackCeiling, r.importance + kUsedLift * static_cast<float>(quality)));
  }
  for (uint32_t seq : unused) {
    const RecordMeta& r = catalog.record(seq);
    // Memories at or below the floor are left alone, and a drop stops at the floor: 0.07 becomes
    // 0.05.
    if (!r.pinned() && r.importance > kFeedbackFloor)
      changes.emplace_back(seq, std::max(kFeedbackFloor, r.importance - kUnusedDrop));
  }
  return changes;
}

}  // namespace

void Store::save_feedback(const TenantState& t, const FeedbackInput& in, const SignalWeights* learned,
                          const std::vector<std::pair<uint32_t, float>>& changes) {
  // One clock tick gives the weights, the importance changes and the feedback row the same hlc and
  // timestamp.
  int64_t hlc = clock_.tick();
  int64_t at = hlc_wall_ms(hlc);
  Transaction tx(*db_);
  // Weights are written only when this feedback learned them, one row per tenant, replaced in
  // place.
  if (learned)
    db_->prepare(
           "INSERT INTO recall_weights(tenant_idx, similarity, recency, causal_proximity, importance, "
           "tag_overlap, updated_ms) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(tenant_idx) DO UPDATE SET "
           "similarity = excluded.similarity, recency = excluded.recency, causal_proximity = "
           "excluded.causal_proximity, importance = excluded.importance, tag_overlap = excluded.tag_overlap, "
           "updated_ms = excluded.updated_ms")
        .bind(1, int64_t{t.index})
        .bind(2, learned->similarity)
        .bind(3, learned->recency)
        .bind(4, learned->causal_proximity)
        .bind(5, learned->importance)
        .bind(6, learned->tag_overlap)
        .bind(7, at)
        .run();
  for (const auto& [seq, importance] : changes) set_importance(seq, importance, at, hlc, "feedback");
  Statement& insert = db_->prepare(
      "INSERT INTO feedback(tenant_idx, query, used, unused, quality, at_ms, hlc) VALUES(?, ?, ?, ?, ?, ?, "
      "?)");
  // The id lists are stored as given, unknown and repeated ids included.
  insert.bind(1, int64_t{t.index})
      .bind(2, std::string_view(in.query))
      .bind(3, std::string_view(encode_string_list(in.used)))
      .bind(4, std::string_view(encode_string_list(in.unused)));
  if (in.quality) insert.bind(5, *in.quality);
  insert.bind(6, at).bind(7, hlc).run();
  // Every write commits together; a throw before this point leaves none of them.
  tx.commit();
}

std::string Store::recall_feedback(const FeedbackInput& in) {
  check_open();
  std::unique_lock lock(mu_);
  // Checked again once the lock is held, since the store may have closed while this call waited
  // for it.
  check_open();
  TenantState* t = catalog_.tenant(in.tenant);
  // An unknown tenant returns before anything is written.
  if (!t) return "No memories for tenant '" + in.tenant + "'; feedback ignored.";
  std::vector<uint32_t> used, unused;
  std::vector<std::string> unknown;
  for (const auto& [ids, into] : {std::pair{&in.used, &used}, std::pair{&in.unused, &unused}})
    for (const std::string& id : *ids) {
      uint32_t seq = catalog_.find(id);
      // Seq 0 means the catalog lacks the id; ids of another tenant or of deleted records are
      // reported as unknown too. A repeat within one list is kept once, but the same id can still
      // land in both lists.
      if (seq == 0 || catalog_.record(seq).tenant != t->index || catalog_.record(seq).deleted)
        unknown.push_back(id);
      else if (std::find(into->begin(), into->end(), seq) == into->end())
        into->push_back(seq);
    }
  double quality = in.quality ? clamp01(*in.quality) : 1.0;
  // Learning needs a used and an ignored memory to compare and a positive quality. Importance
  // changes either way, and at quality 0 only ignored memories actually move.
  bool learn = !used.empty() && !unused.empty() && quality > 0.0;
  SignalWeights weights = t->weights;
  if (learn) {
    RatedSignals rated(catalog_, *t, ranking_embedder(), in.query, used);
    // Learning starts from the tenant's normalized weights, not the stored raw ones.
    Signals u = rated.mean(used), n = rated.mean(unused), w = as_array(normalized(t->weights));
    for (int i = 0; i < kSignals; ++i) w[i] *= std::exp(kLearningRate * quality * (u[i] - n[i]));
    weights = from_array(bounded(w));
  }
  std::vector<std::pair<uint32_t, float>> changes = importance_changes(catalog_, used, unused, quality);
  // Saved before the in-memory state changes, so a throw leaves the tenant's weights and the
  // catalog's importance as the database still holds them.
  save_feedback(*t, in, learn ? &weights : nullptr, changes);
  t->weights = weights;
  size_t raised = 0, lowered = 0;
  // Each change is compared with the old importance before the line below overwrites it; a change
  // that leaves the value equal counts as lowered.
  for (const auto& [seq, importance] : changes) {
    (importance > catalog_.record(seq).importance ? raised : lowered) += 1;
    catalog_.record(seq).importance = importance;
  }

  std::string out = "Recorded recall feedback for tenant '" + in.tenant +
                    "': " + std::to_string(used.size()) + " used, " + std::to_string(unused.size()) +
                    " unused";
  if (in.quality) out += ", quality " + two_decimals(*in.quality);
  out +=
      ". Importance raised for " + std::to_string(raised) + ", lowered for " + std::to_string(lowered) + ".";
  out += (learn ? " Recall weights now: " : " Recall weights unchanged: ") +
         weights_text(normalized(weights)) + ".";
  if (!unknown.empty()) {
    out += " Ignored " + std::to_string(unknown.size()) + " id" + (unknown.size() == 1 ? "" : "s") +
           " not found in this tenant:";
    for (size_t i = 0; i < unknown.size(); ++i) out += (i ? ", " : " ") + unknown[i];
    out += ".";
  }
  return out;
}

}  // namespace velk
