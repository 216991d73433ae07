/*
 * Stems one word through a per-thread Snowball Porter stemmer. Words of two letters or fewer, and
 * any word with a character outside a to z, are passed through untouched. The stem is copied into
 * a new string because the stemmer reuses its buffer on the next call.
 */
#include "engine/porter_stemmer.h"

#include <libstemmer.h>

#include <memory>
#include <stdexcept>

namespace velk {
namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// A Snowball stemmer keeps its working buffer inside, so each thread needs
// its own.
sb_stemmer& thread_stemmer() {
  // Created on a thread's first call and freed by StemmerDeleter when that thread exits. If
  // creation returns null, the pointer stays null, so every later call on that thread throws too.
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("porter", "UTF_8"));
  if (!stemmer) throw std::runtime_error("the Porter stemmer is missing from libstemmer");
  return *stemmer;
}

bool is_lower_ascii_word(std::string_view w) {
  for (char c : w)
    if (c < 'a' || c > 'z') return false;
  return true;
}

}  // namespace

std::string porter_stem(std::string_view word) {
  if (word.size() <= 2 || !is_lower_ascii_word(word)) return std::string(word);
  sb_stemmer& stemmer = thread_stemmer();
  const sb_symbol* stem =
      sb_stemmer_stem(&stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (!stem) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(&stemmer)));
}

}  // namespace velk
