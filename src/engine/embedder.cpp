#include "engine/embedder.h"

#include <cmath>

#include "core/errors.h"
#include "engine/lexicon.h"
#include "engine/vocabulary.h"

namespace velk {
namespace {

constexpr float kWordWeight = 1.0f;
constexpr float kPairWeight = 0.5f;
constexpr float kTrigramBlockWeight = 0.6f;  // L2 weight of all trigrams of one word
constexpr float kSynonymWeight = 0.7f;
constexpr float kNamedConceptWeight = 1.0f;
constexpr float kBroaderConceptWeight = 0.7f;

constexpr uint64_t kFnvOffset = 1469598103934665603ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// FNV-1a continued over more bytes, so a feature's hash is built from its
// parts without assembling the feature text.
uint64_t fnv(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * kFnvPrime;
  return h;
}

const uint64_t kWordSeed = fnv(kFnvOffset, "w:");
const uint64_t kPairSeed = fnv(kFnvOffset, "p:");
const uint64_t kTrigramSeed = fnv(kFnvOffset, "g:");
const uint64_t kGroupSeed = fnv(kFnvOffset, "s:");
const uint64_t kConceptSeed = fnv(kFnvOffset, "c:");

// Adds a feature with a sign taken from the hash, which keeps collisions
// from piling up in one direction.
void add_feature(std::vector<float>& v, uint64_t h, float weight) {
  size_t index = static_cast<size_t>(h % v.size());
  v[index] += (h >> 63) ? -weight : weight;
}

void add_trigrams(std::vector<float>& v, const std::string& word) {
  std::string padded = "#" + word + "#";
  size_t count = padded.size() - 2;
  float weight = kTrigramBlockWeight / std::sqrt(static_cast<float>(count));
  for (size_t i = 0; i < count; ++i)
    add_feature(v, fnv(kTrigramSeed, std::string_view(padded).substr(i, 3)), weight);
}

}  // namespace

std::string HashingEmbedder::id() const { return "hash-v4-" + std::to_string(dim_); }

std::vector<float> HashingEmbedder::embed(const std::vector<AnalyzedWord>& words) const {
  std::vector<float> v(dim_, 0.0f);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& term = words[i].term;
    add_feature(v, fnv(kWordSeed, term), kWordWeight);
    for (uint32_t group : synonym_groups(term_hash(term)))
      add_feature(v, fnv(kGroupSeed, std::to_string(group)), kSynonymWeight);
    add_trigrams(v, words[i].word);
    // A speaker's name and the first word of the turn are no phrase.
    if (i + 1 < words.size() && !words[i].speaker)
      add_feature(v, fnv(fnv(fnv(kPairSeed, term), " "), words[i + 1].term), kPairWeight);
  }
  // The concepts named: "RabbitMQ" and "message broker" meet here.
  for (const ConceptHit& hit : find_concepts(words)) {
    for (uint64_t c : hit.named) add_feature(v, fnv(kConceptSeed, std::to_string(c)), kNamedConceptWeight);
    for (uint64_t c : hit.broader) add_feature(v, fnv(kConceptSeed, std::to_string(c)), kBroaderConceptWeight);
  }
  double norm = 0.0;
  for (float x : v) norm += double{x} * x;
  if (norm == 0.0) return v;
  float inv = static_cast<float>(1.0 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

std::unique_ptr<Embedder> make_embedder(const std::string& name) {
  if (name.empty() || name == "hash" || name == "local") return std::make_unique<HashingEmbedder>();
  if (name == "none") return nullptr;
  throw ValueError("unknown embedding '" + name + "': expected 'hash' (the default), 'local' or 'none'");
}

}  // namespace velk
