// The software-engineering vocabulary (data/software_vocabulary.txt,
// compiled in): categories of tools, the products in each under all their
// names, and the names of common failures. Each product, category and
// failure is a concept with a term of its own, so that a text naming
// RabbitMQ and a question asking for "the message broker" share a term.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/text_analyzer.h"

namespace velk {

// One place where a text names something the vocabulary knows.
struct ConceptHit {
  size_t first = 0;  // the words that name it: words[first, first + count)
  size_t count = 0;
  // Concepts the words name: the product, category or failure itself.
  std::vector<uint64_t> named;
  // Concepts the words imply: the categories of a named product.
  std::vector<uint64_t> broader;
  // The words name a tool: a product, or a category that has products
  // (not a word of everyday software work, nor a failure).
  bool tool = false;
  // The words name a failure ("deadlock", "OOMKilled").
  bool failure = false;
};

// Every name of the vocabulary in `words` (analyzed words: stop words
// dropped, but each word knows the stop words beside it, which a name that
// has them needs), the longest name first where names overlap, in text order.
std::vector<ConceptHit> find_concepts(const std::vector<AnalyzedWord>& words);

// The vocabulary as the engine holds it, for its fingerprint.
std::string_view vocabulary_text();

// The term of a concept id ("queue", "rabbitmq"): never the term of a word.
uint64_t concept_term(std::string_view kind, std::string_view id);

}  // namespace velk
