// How many of a recall's ranked candidates to answer with: each is kept
// while a small logistic model, over where it stands in the scores, holds it
// likely enough to answer the query. Long questions share few words with
// any memory, so the scores are flat and a share of the best cuts little;
// what the shape of the scores says (how strong the best is, how far this
// one falls below it, how much of the query it holds) cuts far more.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "engine/store.h"

namespace velk {

// The model's inputs for one candidate, in this order (scores relative to
// the first record's, similarities to the best one's).
enum CutFeature : size_t {
  kConstant,           // 1
  kBestSimilarity,     // the best similarity among the candidates
  kShareOfBest,        // similarity / the best
  kRank,               // log(1 + rank), 0 for the first
  kDropFromPrevious,   // how far the score falls from the record above
  kCoverage,           // CutEvidence::coverage
  kSimilarity,         // the record's own similarity
  kShareOfCoverage,    // coverage / the highest coverage among the candidates
  kCandidates,         // log(1 + how many candidates)
  kDropFromFirst,      // how far the score falls below the first record's
  kSpoken,             // 1 for a turn of a conversation
  kSpokenRank,         // kRank for a turn of a conversation, else 0
  kLength,             // log(1 + the characters of its content)
  kFullestCoverage,    // 1 when no candidate holds more of the query
  kDropToNext,         // how far the score falls to the record below
  kCutFeatures
};
using CutFeatures = std::array<double, kCutFeatures>;

// What a candidate's text says beside its scores.
struct CutEvidence {
  double coverage = 0.0;  // the share of the query's own terms (weighted) it holds
  bool spoken = false;    // a turn of a conversation ("Name: ...")
  size_t chars = 0;       // the length of its content
};

// Per candidate of `ranked` (in score order): its features. `shared` is
// the part every candidate's score holds alike (the recency of a store
// written at once); it is taken out before scores are compared, so that a
// store answers alike however long ago it was written.
std::vector<CutFeatures> cut_features(const std::vector<RankedRecord>& ranked,
                                      const std::vector<CutEvidence>& evidence, double shared);

// The model: weights over the features, and when to stop. Records are
// kept, in rank order, while the likelihoods summed over the record and all
// below it reach `tail_floor` (what is left could still hold the answer);
// past the tenth, only while the record's own likelihood reaches
// `deep_floor` or it matches as well as the best (a store of many equal
// matches answers with as many as were asked for). Of those, a record
// below the first is left out where its worth falls under `worth_floor`:
// its likelihood, times the likelihood that every record picked above it
// misses, over its cost, (its characters in the reply / 1000) to the
// power `length_power`. A long, unlikely memory costs the reader most for
// least.
struct CutModel {
  CutFeatures weights{};
  double tail_floor = 0.0;
  double deep_floor = 0.0;
  double worth_floor = 0.0;
  double length_power = 1.0;
};
// The model recall uses.
const CutModel& answer_cut_model();

// The likelihood, 0..1, that a candidate with these features answers.
double answer_likelihood(const CutModel& model, const CutFeatures& x);

// How many of the candidates, from the first, to answer with.
size_t answer_length(const CutModel& model, const std::vector<CutFeatures>& candidates);

// Which of the candidates to answer with, in rank order: those of the
// answer's length that are worth their characters.
std::vector<size_t> answer_picks(const CutModel& model, const std::vector<CutFeatures>& candidates);

// Drops the candidates the answer does not pick (never a pinned one),
// keeping the order.
void cut_unlikely(const Catalog& catalog, std::vector<RankedRecord>& ranked, const std::vector<CutEvidence>& evidence,
                  double shared);

// For fitting the model (bench/fit_answer_cut): while set, recall cuts
// nothing by the model and hands every candidate's event id and features to
// `observer` instead. Process-wide; not for concurrent recalls.
using CutObserver = std::function<void(const std::vector<std::string>& event_ids, const std::vector<CutFeatures>&)>;
void observe_cut_candidates(CutObserver observer);

}  // namespace velk
