#include "engine/embedder.h"

#include <cmath>

#include "core/errors.h"

namespace velk {
namespace {

constexpr float kWordWeight = 1.0f;
constexpr float kPairWeight = 0.5f;
constexpr float kTrigramBlockWeight = 0.6f;  // L2 weight of all trigrams of one word

void add_feature(std::vector<float>& v, std::string_view feature, float weight) {
  uint64_t h = term_hash(feature);
  size_t index = static_cast<size_t>(h % v.size());
  v[index] += (h >> 63) ? -weight : weight;
}

void add_trigrams(std::vector<float>& v, const std::string& word) {
  std::string padded = "#" + word + "#";
  if (padded.size() < 3) return;
  size_t count = padded.size() - 2;
  float weight = kTrigramBlockWeight / std::sqrt(static_cast<float>(count));
  std::string feature = "g:...";
  for (size_t i = 0; i < count; ++i) {
    feature.replace(2, 3, padded, i, 3);
    add_feature(v, feature, weight);
  }
}

}  // namespace

std::string HashingEmbedder::id() const { return "hash-v1-" + std::to_string(dim_); }

std::vector<float> HashingEmbedder::embed(const std::vector<AnalyzedWord>& words) const {
  std::vector<float> v(dim_, 0.0f);
  for (size_t i = 0; i < words.size(); ++i) {
    add_feature(v, "w:" + words[i].term, kWordWeight);
    add_trigrams(v, words[i].word);
    if (i + 1 < words.size()) add_feature(v, "p:" + words[i].term + " " + words[i + 1].term, kPairWeight);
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
