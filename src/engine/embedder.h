// Embedders turn a text's analyzed words into a unit-length vector whose dot
// product with another measures how alike the two texts are. The store names
// its embedder in its settings; the default is the local hashing embedder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/text_analyzer.h"

namespace velk {

class Embedder {
 public:
  virtual ~Embedder() = default;
  // Names the embedder and its parameters; vectors from different ids are
  // never compared.
  virtual std::string id() const = 0;
  virtual int dim() const = 0;
  // A unit vector, or all zeros when the words carry nothing to embed.
  virtual std::vector<float> embed(const std::vector<AnalyzedWord>& words) const = 0;
};

// Feature hashing: every stemmed word, every pair of neighbouring words and
// the character trigrams of each word, the synonym groups of the lexicon and
// the concepts of the software vocabulary are hashed (with a hashed sign)
// into a fixed number of dimensions, then the vector is L2-normalised.
// Trigrams let "deploy" meet "deployment" and misspellings meet their word;
// pairs favour texts that share phrases; concepts let a product meet its
// category.
class HashingEmbedder : public Embedder {
 public:
  explicit HashingEmbedder(int dim = 128) : dim_(dim) {}
  std::string id() const override;
  int dim() const override { return dim_; }
  std::vector<float> embed(const std::vector<AnalyzedWord>& words) const override;

 private:
  int dim_;
};

// The embedder a setting names: empty, "hash" or "local" give the hashing
// embedder, "none" gives no embedder (null). Any other name is a ValueError.
std::unique_ptr<Embedder> make_embedder(const std::string& name);

}  // namespace velk
