#include "engine/recall_signals.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "engine/lexicon.h"
#include "engine/numbers.h"
#include "engine/question_intent.h"
#include "engine/vocabulary.h"
#include "engine/wordnet.h"

namespace velk {
namespace {

// Ten years: recency parts near-equal matches and no more. What an agent
// wrote down months ago (a decision, a convention, the cause of a bug, what
// someone said in an early session) is seldom less true for it; with a
// half-life of weeks or a year, weaker matches of late outranked answers
// written months before, in notes and in conversations alike.
constexpr double kRecencyHalfLifeMs = 3650.0 * 24 * 3600 * 1000;
constexpr double kLexicalShare = 0.9;
// Up to this share of a full match, lexical similarity is the share itself;
// above it, strong matches (a short note, a word said twice) approach 1
// without reaching it, so that they keep their BM25 order instead of tying.
constexpr double kSquashKnee = 0.95;
// Hashed features of unrelated texts still collide: a cosine up to this
// says nothing, so the vector evidence starts above it.
constexpr double kUnrelatedCosine = 0.25;
// A query term that no document holds leans this much harder on its
// related terms.
constexpr float kAbsentTermBoost = 1.5f;
// A query word that names who said a turn counts this much again.
constexpr float kSpeakerWeight = 0.5f;
// A word that is part of a vocabulary name counts this much beside the
// concept it names: "message broker" is about brokers in general, and a
// memory naming RabbitMQ answers it as well as one saying "broker".
constexpr float kNamingWordWeight = 0.4f;
// A product named in a query also asks, this much, for its category.
constexpr float kBroaderWeight = 0.3f;
// An identifier's parts or its whole, in a query, count this much: evidence
// that the record names it, beside the words themselves.
constexpr float kIdentifierWeight = 0.6f;
// Runs of this many query words are tried as one identifier's whole.
constexpr size_t kMaxJoinedWords = 4;
// A tag word naming the kind of memory a query asks for, rather than one of
// its own words, counts this much in tag overlap: the form of a question
// says less about its answer than its words do.
constexpr double kIntentTagShare = 0.5;

// A record linked to more records than this (a summary naming its whole
// bucket as parents) is a hub: reached, but never walked through, so that
// everything it covers is not two links from everything else, and a walk
// stays small.
constexpr size_t kHubLinks = 256;

std::unordered_map<uint32_t, int> within_two_links(const Catalog& catalog, uint32_t seed) {
  std::unordered_map<uint32_t, int> dist{{seed, 0}};
  std::vector<uint32_t> frontier{seed};
  for (int hop = 1; hop <= 2; ++hop) {
    std::vector<uint32_t> next;
    for (uint32_t seq : frontier) {
      const RecordMeta& r = catalog.record(seq);
      if (r.parents.size() + r.children.size() > kHubLinks) continue;
      for (const IdList* links : {&r.parents, &r.children})
        for (uint32_t other : *links)
          if (dist.emplace(other, hop).second) next.push_back(other);
    }
    frontier.swap(next);
  }
  return dist;
}

void add_weighted(std::vector<std::pair<uint64_t, float>>& list, uint64_t term, float weight) {
  if (weight <= 0.0f) return;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == term; });
  if (it == list.end())
    list.emplace_back(term, weight);
  else if (it->second < weight)
    it->second = weight;
}

// A related term rarer than the query word it stands for would outweigh
// the word itself in BM25 (where "ruined" is common and "destroyed" rare, a
// record saying "destroyed" would beat one saying "ruined" for "what got
// ruined"): it weighs at most as much as the word, by the share of the
// word's rarity. A word no record holds is the rarest, and keeps its
// related terms whole.
float related_share(const TextIndex& index, uint64_t word, uint64_t related) {
  return std::min(1.0f, index.idf(word) / index.idf(related));
}

std::atomic<GeneralEnglish> general_english{GeneralEnglish::kBoth};

// Adds a term of the query, or raises the weight of one already there.
void add_own(QueryTerms& q, uint64_t h, float weight) {
  auto it = std::find(q.hashes.begin(), q.hashes.end(), h);
  if (it == q.hashes.end()) {
    q.hashes.push_back(h);
    q.weights.push_back(weight);
    q.related.emplace_back();
    return;
  }
  float& w = q.weights[it - q.hashes.begin()];
  w = std::max(w, weight);
}

// The general-English terms related to a query word, from the sources in use.
std::vector<std::pair<uint64_t, float>> general_related(const AnalyzedWord& w) {
  GeneralEnglish source = general_english.load(std::memory_order_relaxed);
  std::vector<std::pair<uint64_t, float>> out;
  if (source != GeneralEnglish::kWordNet) out = related_terms(term_hash(w.term));
  if (source != GeneralEnglish::kLexicon)
    for (const auto& [term, weight] : wordnet_related(w.word)) add_weighted(out, term, weight);
  return out;
}

// The query's identifier terms, and each run of two to four of its words
// (stop words too: "reject on worker lost") joined as an identifier's whole
// would be.
std::vector<std::pair<uint64_t, float>> identifiers_of(std::string_view text, const std::vector<std::string>& words) {
  std::vector<std::pair<uint64_t, float>> out;
  for (const std::string& term : identifier_terms(text)) add_weighted(out, term_hash(term), kIdentifierWeight);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string joined = words[i];
    for (size_t n = 2; n <= kMaxJoinedWords && i + n <= words.size(); ++n) {
      joined += words[i + n - 1];
      add_weighted(out, term_hash(term_of(joined)), kIdentifierWeight);
    }
  }
  return out;
}

// The words of a concept hit as WordNet spells a phrase ("load_balancer").
std::string phrase_of(const std::vector<AnalyzedWord>& words, const ConceptHit& hit) {
  std::string phrase;
  for (size_t i = hit.first; i < hit.first + hit.count; ++i) {
    if (!phrase.empty()) phrase += '_';
    phrase += words[i].word;
  }
  return phrase;
}

// A query naming a failure the vocabulary knows ("deadlock") or saying
// something went wrong ("the export fails").
bool describes_failure(const std::vector<AnalyzedWord>& words, const std::vector<ConceptHit>& concepts) {
  return std::any_of(concepts.begin(), concepts.end(), [](const ConceptHit& h) { return h.failure; }) ||
         std::any_of(words.begin(), words.end(),
                     [](const AnalyzedWord& w) { return says_failure(term_hash(w.term)); });
}

// Words by which a question asks for the present state of something.
bool asks_about_present(const std::vector<std::string>& words) {
  static constexpr std::string_view kPresent[] = {"now", "current", "currently", "latest", "nowadays", "anymore",
                                                  "still"};
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(std::begin(kPresent), std::end(kPresent), w) != std::end(kPresent);
  });
}

// A query that states what happened rather than asking ("the export hangs
// after an upgrade", "Trucks get flagged for going too fast."): an agent
// reporting what it sees, whose answer is a note of the cause and the fix.
// Asking opens with a question word, an auxiliary verb ("does", "can") or
// a request ("list", "explain"), or ends in a question mark; a few words,
// or words without one of the little words that join a sentence ("the",
// "on", "was"), are keywords, not a statement.
bool states_what_happened(std::string_view text, const std::vector<std::string>& words) {
  static constexpr size_t kMinWords = 4;
  static constexpr std::string_view kAsking[] = {
      "what", "how",  "why",   "where", "which", "who",   "whom",  "whose",    "when",    "whats", "hows",
      "is",   "are",  "am",    "was",   "were",  "do",    "does",  "did",      "can",     "could", "should",
      "would", "will", "shall", "may",  "might", "must",  "has",   "have",     "had",     "any",   "list",
      "show", "find", "tell",  "give",  "explain", "describe", "summarise", "summarize", "recall", "remind"};
  if (words.size() < kMinWords || text.find('?') != std::string_view::npos) return false;
  return std::find(std::begin(kAsking), std::end(kAsking), words.front()) == std::end(kAsking) &&
         std::any_of(words.begin(), words.end(), [](const std::string& w) { return is_stop_word(w); });
}

// The terms of a tag's words, with a per-thread memory: a store has few
// tags, and every recall analyses those of its candidates.
const std::vector<uint64_t>& tag_terms(const std::string& tag) {
  constexpr size_t kMaxEntries = 1 << 12;
  thread_local std::unordered_map<std::string, std::vector<uint64_t>> cache;
  auto it = cache.find(tag);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kMaxEntries) cache.clear();
  std::vector<uint64_t> terms;
  for (const AnalyzedWord& w : analyze(tag)) terms.push_back(term_hash(w.term));
  return cache.emplace(tag, std::move(terms)).first->second;
}

}  // namespace

void use_general_english(GeneralEnglish source) { general_english.store(source); }

QueryTerms query_terms(std::string_view text) {
  QueryTerms q;
  std::vector<std::string> all_words = split_words(text);
  q.words = analyze_words(replace_idioms(all_words));
  std::vector<ConceptHit> concepts = find_concepts(q.words);
  std::vector<bool> naming(q.words.size(), false);
  for (const ConceptHit& hit : concepts) std::fill_n(naming.begin() + hit.first, hit.count, true);
  for (size_t i = 0; i < q.words.size(); ++i) {
    uint64_t h = term_hash(q.words[i].term);
    size_t known = q.hashes.size();
    add_own(q, h, query_word_weight(h) * (naming[i] ? kNamingWordWeight : 1.0f));
    if (q.hashes.size() > known) q.related.back() = general_related(q.words[i]);
  }
  // A query of nothing but framing words still means something.
  if (std::all_of(q.weights.begin(), q.weights.end(), [](float w) { return w == 0.0f; }))
    std::fill(q.weights.begin(), q.weights.end(), 1.0f);
  for (const ConceptHit& hit : concepts) {
    for (uint64_t c : hit.named) add_own(q, c, 1.0f);
    for (uint64_t c : hit.broader) q.broader.emplace_back(c, kBroaderWeight);
    if (hit.tool && wordnet_available() && !wordnet_knows(phrase_of(q.words, hit))) {
      QueryTerms::NamedTool& tool = q.tools.emplace_back();
      tool.concepts = hit.named;
      for (size_t k = hit.first; k < hit.first + hit.count; ++k) tool.words.push_back(term_hash(q.words[k].term));
    }
  }
  q.cues = answer_cues(all_words);
  q.asks_present = asks_about_present(all_words);
  q.asks_for = answer_kind_asked(all_words);
  q.identifiers = identifiers_of(text, all_words);
  const bool states = states_what_happened(text, all_words);
  if (states)
    for (const auto& [cue, weight] : report_cues()) add_weighted(q.cues, cue, weight);
  else if (describes_failure(q.words, concepts))
    for (const auto& [cue, weight] : fix_cues()) add_weighted(q.cues, cue, weight);
  std::vector<MemoryKind> kinds = memory_kinds_asked(all_words);
  // Only a failure stated asks for the note of a bug: a question about a
  // failure ("why does the export fail?") as often wants the decision or
  // the rule it led to.
  if (states) kinds.push_back(MemoryKind::kBug);
  q.intent_tags = kind_tag_terms(kinds);
  return q;
}

std::vector<AnalyzedWord> content_words(const QueryTerms& q) {
  std::vector<AnalyzedWord> out;
  for (const AnalyzedWord& w : q.words)
    if (query_word_weight(term_hash(w.term)) == 1.0f) out.push_back(w);
  return out.empty() ? q.words : out;
}

std::vector<std::pair<uint64_t, float>> weighted_terms(const QueryTerms& q, const TextIndex& index) {
  std::vector<std::pair<uint64_t, float>> out;
  for (size_t i = 0; i < q.hashes.size(); ++i) add_weighted(out, q.hashes[i], q.weights[i]);
  for (size_t i = 0; i < q.hashes.size(); ++i)
    add_weighted(out, speaker_term(q.hashes[i]), kSpeakerWeight * q.weights[i]);
  for (size_t i = 0; i < q.hashes.size(); ++i) {
    float boost = index.document_frequency(q.hashes[i]) == 0 ? kAbsentTermBoost : 1.0f;
    for (const auto& [related, weight] : q.related[i])
      add_weighted(out, related,
                   std::min(1.0f, weight * boost) * q.weights[i] * related_share(index, q.hashes[i], related));
  }
  for (const auto& [broader, weight] : q.broader) add_weighted(out, broader, weight);
  for (const auto& [cue, weight] : q.cues) add_weighted(out, cue, weight);
  for (const auto& [term, weight] : q.identifiers)
    if (index.document_frequency(term) > 0) add_weighted(out, term, weight);
  return out;
}

float full_match_score(const QueryTerms& q, const TextIndex& index) {
  float full = 0.0f;
  for (size_t i = 0; i < q.hashes.size(); ++i) full += q.weights[i] * index.idf(q.hashes[i]);
  return full;
}

double lexical_similarity(float bm25, float full_match) {
  if (!(full_match > 0.0f) || !(bm25 > 0.0f)) return 0.0;
  double share = static_cast<double>(bm25) / full_match;
  if (share <= kSquashKnee) return share;
  // Rises with slope 1 at the knee, as the share does, and stays below 1.
  double over = share - kSquashKnee, room = 1.0 - kSquashKnee;
  return kSquashKnee + room * over / (over + room);
}

double recency_of(int64_t ts_ms, int64_t now_ms) {
  double age = static_cast<double>(std::max<int64_t>(0, now_ms - ts_ms));
  return std::pow(0.5, age / kRecencyHalfLifeMs);
}

double fuse_similarity(double lexical, double cosine, bool has_vectors) {
  if (!has_vectors) return clamp01(lexical);
  double vector = std::max(0.0, (cosine - kUnrelatedCosine) / (1.0 - kUnrelatedCosine));
  return clamp01(kLexicalShare * lexical + (1.0 - kLexicalShare) * vector);
}

SignalWeights normalized(const SignalWeights& w) {
  double total = w.similarity + w.recency + w.causal_proximity + w.importance + w.tag_overlap;
  if (!(total > 0.0)) return SignalWeights{};
  return {w.similarity / total, w.recency / total, w.causal_proximity / total, w.importance / total,
          w.tag_overlap / total};
}

double tag_overlap(const Catalog& catalog, const RecordMeta& r, const std::unordered_set<uint64_t>& wanted,
                   const std::vector<uint64_t>& intended) {
  size_t words = 0;
  double matched = 0.0;
  for (uint32_t tag : r.tags)
    for (uint64_t h : tag_terms(catalog.tag_name(tag))) {
      ++words;
      if (wanted.count(h))
        matched += 1.0;
      else if (std::binary_search(intended.begin(), intended.end(), h))
        matched += kIntentTagShare;
    }
  return words ? matched / static_cast<double>(words) : 0.0;
}

CausalNeighbourhood::CausalNeighbourhood(const Catalog& catalog, const std::vector<uint32_t>& seeds) {
  for (uint32_t seed : seeds) hops_.emplace_back(seed, within_two_links(catalog, seed));
}

double CausalNeighbourhood::proximity(uint32_t seq) const {
  int best = 3;
  for (const auto& [seed, dist] : hops_) {
    auto it = dist.find(seq);
    if (seed != seq && it != dist.end()) best = std::min(best, it->second);
  }
  return best == 1 ? 1.0 : best == 2 ? 0.5 : 0.0;
}

}  // namespace velk
