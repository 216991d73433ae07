#include "engine/answer_cut.h"

#include <atomic>
#include <cmath>

#include "engine/catalog.h"

namespace velk {
namespace {

// Fitted by bench/fit_answer_cut (logistic regression: is a candidate one
// of the question's answers) on the tuning parts of the shared-stacks set
// (per project and all in one tenant) and of the long conversations, over
// every candidate recall found before the cut; the floors are the fit's
// choice too. Re-fit after any change to the scoring.
constexpr CutModel kFitted = {
    {5.2167, -3.3349, -4.3673, -1.2131, -1.4425, 1.3409, 3.7000, 0.0263,
     -0.5027, -4.9881, -0.4585, 0.4987, -0.1838, 0.1290, 3.5587},
    0.012,
    0.10,
    0.0695,
    3.0};
// Past this many records the rest of the list no longer justifies one:
// each must be likely on its own.
constexpr size_t kGlance = 10;
// What a memory's lines cost in the reply beside its content: its number,
// score, id and tags, and the line of its signals.
constexpr double kEntryChars = 100.0;

CutObserver observer;
std::atomic<bool> observing{false};

}  // namespace

std::vector<CutFeatures> cut_features(const std::vector<RankedRecord>& ranked,
                                      const std::vector<CutEvidence>& evidence, double shared) {
  std::vector<CutFeatures> out;
  double best = 0.0;
  for (const RankedRecord& r : ranked) best = std::max(best, r.similarity);
  double most = 0.0;
  for (const CutEvidence& e : evidence) most = std::max(most, e.coverage);
  const double first = ranked.empty() ? 0.0 : ranked.front().score;
  const double top = first - shared;  // what the scores below are measured against
  const double count = std::log1p(static_cast<double>(ranked.size()));
  for (size_t i = 0; i < ranked.size(); ++i) {
    const RankedRecord& r = ranked[i];
    const double previous = i == 0 ? r.score : ranked[i - 1].score;
    const double rank = std::log1p(static_cast<double>(i));
    CutFeatures& x = out.emplace_back();
    x[kConstant] = 1.0;
    x[kBestSimilarity] = best;
    x[kShareOfBest] = best > 0.0 ? r.similarity / best : 0.0;
    x[kRank] = rank;
    x[kDropFromPrevious] = top > 0.0 ? (previous - r.score) / top : 0.0;
    x[kCoverage] = evidence[i].coverage;
    x[kSimilarity] = r.similarity;
    x[kShareOfCoverage] = most > 0.0 ? evidence[i].coverage / most : 0.0;
    x[kCandidates] = count;
    x[kDropFromFirst] = top > 0.0 ? (first - r.score) / top : 0.0;
    x[kSpoken] = evidence[i].spoken ? 1.0 : 0.0;
    x[kSpokenRank] = evidence[i].spoken ? rank : 0.0;
    x[kLength] = std::log1p(static_cast<double>(evidence[i].chars));
    x[kFullestCoverage] = most > 0.0 && evidence[i].coverage >= most ? 1.0 : 0.0;
    x[kDropToNext] = top > 0.0 && i + 1 < ranked.size() ? (r.score - ranked[i + 1].score) / top : 0.0;
  }
  return out;
}

const CutModel& answer_cut_model() { return kFitted; }

double answer_likelihood(const CutModel& model, const CutFeatures& x) {
  double z = 0.0;
  for (size_t i = 0; i < kCutFeatures; ++i) z += model.weights[i] * x[i];
  return 1.0 / (1.0 + std::exp(-z));
}

size_t answer_length(const CutModel& model, const std::vector<CutFeatures>& candidates) {
  std::vector<double> likely;
  for (const CutFeatures& x : candidates) likely.push_back(answer_likelihood(model, x));
  double tail = 0.0;
  for (double p : likely) tail += p;
  size_t n = 0;
  for (; n < likely.size(); tail -= likely[n], ++n)
    if (tail < model.tail_floor ||
        (n >= kGlance && likely[n] < model.deep_floor && candidates[n][kShareOfBest] < 1.0))
      break;
  return n;
}

std::vector<size_t> answer_picks(const CutModel& model, const std::vector<CutFeatures>& candidates) {
  std::vector<size_t> picks;
  const size_t n = answer_length(model, candidates);
  // The likelihood that no record picked so far answers: a record is
  // needed only as far as those above it might all miss.
  double unanswered = 1.0;
  for (size_t i = 0; i < n; ++i) {
    const double p = answer_likelihood(model, candidates[i]);
    const double reply_chars = std::expm1(candidates[i][kLength]) + kEntryChars;
    const double cost = std::pow(reply_chars / 1000.0, model.length_power);
    if (i > 0 && unanswered * p / cost < model.worth_floor) continue;
    picks.push_back(i);
    unanswered *= 1.0 - p;
  }
  return picks;
}

void cut_unlikely(const Catalog& catalog, std::vector<RankedRecord>& ranked, const std::vector<CutEvidence>& evidence,
                  double shared) {
  std::vector<CutFeatures> features = cut_features(ranked, evidence, shared);
  if (observing.load(std::memory_order_acquire)) {
    std::vector<std::string> ids;
    for (const RankedRecord& r : ranked) ids.push_back(catalog.record(r.seq).event_id.str());
    observer(ids, features);
    return;
  }
  // A pinned record stays wherever it ranks.
  std::vector<size_t> picks = answer_picks(kFitted, features);
  size_t kept = 0;
  for (size_t i = 0, next = 0; i < ranked.size(); ++i) {
    const bool picked = next < picks.size() && picks[next] == i;
    next += picked;
    if (picked || ranked[i].pinned) ranked[kept++] = ranked[i];
  }
  ranked.resize(kept);
}

void observe_cut_candidates(CutObserver f) {
  observing.store(false, std::memory_order_release);
  observer = std::move(f);
  observing.store(static_cast<bool>(observer), std::memory_order_release);
}

}  // namespace velk
