/*
 * Maps the WordNet dictionary files from a fixed directory and, for a folded word, returns hashed
 * terms of related words with weights. WordNet::open maps each part of speech's index and data
 * file, records where index entry lines start and loads its exception list. lookup binary-searches
 * those line starts, senses_of falls back to exceptions and regular endings, synset parses one
 * data line, and related merges the commonest senses, their neighbours and derived forms. One
 * WordNet is built on first use and shared read-only, with a mutex-guarded cache of recent answers
 * in front of it; when the files cannot be opened the public functions return false or an empty
 * list.
 */
#include "engine/wordnet.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/text_analyzer.h"

namespace velk {
namespace {

constexpr const char* kDir = "/usr/share/wordnet";
constexpr const char* kPosNames[] = {"noun", "verb", "adj", "adv"};
enum Pos { kNoun, kVerb, kAdj, kAdv, kPosCount };

constexpr int kSenses = 2;               // the commonest senses of a word that count
// Indexed by sense rank, so the first sense's synonyms weigh 0.45 and the second's 0.35.
constexpr float kSenseWeights[kSenses] = {0.45f, 0.35f};
constexpr float kNeighbourWeight = 0.3f;  // hypernyms, hyponyms and similar adjectives
constexpr float kDerivedWeight = 0.25f;   // a derived form of the word itself ("failure" of "fail")
constexpr size_t kMaxHyponyms = 30;       // a sense with more is too general to expand downwards
constexpr size_t kMaxRelated = 48;
constexpr size_t kCacheWords = 4096;

// A file mapped read-only for the life of the process.
struct Mapped {
  const char* data = nullptr;
  size_t size = 0;
  bool open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // An empty file counts as a failure, so an opened Mapped always has a non-null data and a size
    // above zero (mmap of length zero would fail anyway).
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
      ::close(fd);
      return false;
    }
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return false;
    data = static_cast<const char*>(map);
    size = static_cast<size_t>(st.st_size);
    return true;
  }
  // An offset past the end gives an empty line, and a last line without a newline runs to the end
  // of the file.
  std::string_view line_at(size_t offset) const {
    if (offset >= size) return {};
    const char* end = static_cast<const char*>(std::memchr(data + offset, '\n', size - offset));
    return std::string_view(data + offset, (end ? end : data + size) - (data + offset));
  }
};

// A link from one word of a synset to one word (or all, when 0) of
// another: a derived form ("fail" -> "failure") or the noun an adjective
// pertains to ("monetary" -> "money"). Word numbers count from 1.
struct WordLink {
  size_t from = 0, to = 0;
  Pos pos = kNoun;
  size_t offset = 0;
};

struct Synset {
  std::vector<std::string> words;
  std::vector<std::pair<Pos, size_t>> up, down, similar;
  std::vector<WordLink> derived;
};

// Leaves `s` at the space after the field, or empty; once `s` is used up every further call
// returns an empty field, so reading past a short line yields empties rather than failing.
std::string_view next_field(std::string_view& s) {
  size_t start = s.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(start);
  size_t end = s.find(' ');
  std::string_view f = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  return f;
}

// Stops at the first character that is not a digit of `base`, lowercase hex only: "0a1" in base 16
// gives 161, "12x" in base 10 gives 12, and an empty field gives 0.
size_t to_number(std::string_view s, int base) {
  size_t n = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0 || d >= base) break;
    n = n * base + static_cast<size_t>(d);
  }
  return n;
}

// Any letter other than n, v or r, such as the satellite adjective mark 's', maps to kAdj.
Pos pos_of(char c) { return c == 'n' ? kNoun : c == 'v' ? kVerb : c == 'r' ? kAdv : kAdj; }

class WordNet {
 public:
  // Fails unless all four index and data files map; the exception lists are optional.
  bool open() {
    for (int p = 0; p < kPosCount; ++p) {
      std::string name = kPosNames[p];
      if (!index_[p].open(std::string(kDir) + "/index." + name) ||
          !data_[p].open(std::string(kDir) + "/data." + name))
        return false;
      index_lines(p);
      read_exceptions(p, std::string(kDir) + "/" + name + ".exc");
    }
    return true;
  }

  bool knows(std::string_view word) const {
    for (int p = 0; p < kPosCount; ++p)
      if (!senses_of(static_cast<Pos>(p), word).empty()) return true;
    return false;
  }

  std::vector<std::pair<uint64_t, float>> related(std::string_view word) const {
    std::vector<std::pair<uint64_t, float>> out;
    const std::string own = term_of(word);
    auto add = [&](const std::string& lemma, float weight) {
      // A multi-word lemma such as "hard_disk" is dropped; a repeated term keeps its highest
      // weight.
      if (lemma.find('_') != std::string::npos) return;  // a phrase is no single term
      std::string term = term_of(lemma);
      if (term == own) return;
      uint64_t h = term_hash(term);
      for (auto& [t, w] : out)
        if (t == h) {
          w = std::max(w, weight);
          return;
        }
      out.emplace_back(h, weight);
    };
    for (int p = 0; p < kPosCount; ++p) {
      std::string lemma;
      std::vector<size_t> senses = senses_of(static_cast<Pos>(p), word, &lemma);
      for (size_t k = 0; k < senses.size() && k < kSenses; ++k) {
        Synset s = synset(static_cast<Pos>(p), senses[k]);
        for (const std::string& w : s.words) add(w, kSenseWeights[k]);
        // Only the first sense is widened to derived forms, hypernyms, similar adjectives and
        // hyponyms.
        if (k > 0) continue;
        add_derived(s, lemma, add);
        for (const auto& [q, offset] : s.up)
          for (const std::string& w : synset(q, offset).words) add(w, kNeighbourWeight);
        for (const auto& [q, offset] : s.similar)
          for (const std::string& w : synset(q, offset).words) add(w, kNeighbourWeight);
        if (s.down.size() <= kMaxHyponyms)
          for (const auto& [q, offset] : s.down)
            for (const std::string& w : synset(q, offset).words) add(w, kNeighbourWeight);
      }
    }
    // Stable, so among equal weights the order of discovery stands: parts of speech in kPosNames
    // order, synonyms before neighbours; then only the best 48 are kept.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > kMaxRelated) out.resize(kMaxRelated);
    return out;
  }

 private:
  // The words derived from `lemma` in its sense `s`, or that it pertains
  // to: where the stemmer leaves "failure" apart from "fail" and "money"
  // from "monetary".
  template <typename Add>
  void add_derived(const Synset& s, const std::string& lemma, Add& add) const {
    // The lemma's 1-based word number in the synset; a lemma absent from it gets a number past the
    // last word.
    const size_t own = static_cast<size_t>(std::find(s.words.begin(), s.words.end(), lemma) - s.words.begin()) + 1;
    for (const WordLink& link : s.derived) {
      if (link.from != own) continue;
      Synset target = synset(link.pos, link.offset);
      // A target word number outside the target synset adds nothing.
      if (link.to >= 1 && link.to <= target.words.size()) add(target.words[link.to - 1], kDerivedWeight);
    }
  }

  // Entry lines start after the licence, whose lines start with blanks.
  void index_lines(int p) {
    const Mapped& m = index_[p];
    for (size_t i = 0; i < m.size;) {
      // lookup binary-searches these offsets, relying on the index file's entry lines being sorted
      // by lemma.
      if (m.data[i] != ' ') lines_[p].push_back(static_cast<uint32_t>(i));
      const char* nl = static_cast<const char*>(std::memchr(m.data + i, '\n', m.size - i));
      if (!nl) break;
      i = static_cast<size_t>(nl - m.data) + 1;
    }
  }

  void read_exceptions(int p, const std::string& path) {
    Mapped m;
    if (!m.open(path)) return;
    for (size_t i = 0; i < m.size;) {
      std::string_view line = m.line_at(i);
      // Steps past the line and its newline; a final line without one ends the loop since `i` then
      // passes `size`.
      i += line.size() + 1;
      std::string_view inflected = next_field(line), base = next_field(line);
      // Lines with fewer than two fields are skipped, and emplace keeps the first base of an
      // inflected form listed twice.
      if (!base.empty()) exceptions_[p].emplace(std::string(inflected), std::string(base));
    }
    // The pairs were copied into strings, so this map can go, unlike the index and data maps that
    // lookups keep reading.
    munmap(const_cast<char*>(m.data), m.size);
  }

  // Synset offsets of a lemma, commonest sense first.
  std::vector<size_t> lookup(Pos p, std::string_view lemma) const {
    const Mapped& m = index_[p];
    const std::vector<uint32_t>& lines = lines_[p];
    // Compares only the first field, the lemma, so the search lands on the first entry not below
    // the key.
    auto it = std::lower_bound(lines.begin(), lines.end(), lemma, [&](uint32_t start, std::string_view key) {
      std::string_view line = m.line_at(start);
      return line.substr(0, line.find(' ')) < key;
    });
    if (it == lines.end()) return {};
    std::string_view line = m.line_at(*it);
    // lower_bound stops at the next lemma when the key is absent, hence this exact check.
    if (next_field(line) != lemma) return {};
    next_field(line);  // pos
    // The entry reads: lemma, pos, synset count, pointer count, that many pointer symbols, two
    // sense counts, then the decimal synset offsets.
    size_t synsets = to_number(next_field(line), 10);
    size_t pointers = to_number(next_field(line), 10);
    for (size_t i = 0; i < pointers; ++i) next_field(line);
    next_field(line);  // sense count
    next_field(line);  // tagged sense count
    std::vector<size_t> out;
    for (size_t i = 0; i < synsets; ++i) out.push_back(to_number(next_field(line), 10));
    return out;
  }

  // The senses of a word form: as it stands, else its base form by the
  // exception list or the regular endings of the part of speech.
  std::vector<size_t> senses_of(Pos p, std::string_view word, std::string* lemma_found = nullptr) const {
    std::vector<size_t> found = lookup(p, word);
    if (!found.empty()) {
      if (lemma_found) *lemma_found = word;
      return found;
    }
    auto ex = exceptions_[p].find(std::string(word));
    if (ex != exceptions_[p].end()) {
      if (lemma_found) *lemma_found = ex->second;
      return lookup(p, ex->second);
    }
    static const std::array<std::vector<std::pair<std::string_view, std::string_view>>, kPosCount> endings = {{
        {{"s", ""}, {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"}, {"shes", "sh"}, {"men", "man"},
         {"ies", "y"}},
        {{"s", ""}, {"ies", "y"}, {"es", "e"}, {"es", ""}, {"ed", "e"}, {"ed", ""}, {"ing", "e"}, {"ing", ""}},
        {{"er", ""}, {"est", ""}, {"er", "e"}, {"est", "e"}},
        {},
    }};
    for (const auto& [ending, base] : endings[p]) {
      // The stem left must be at least two letters, so "is" is never read as a plural of "i".
      if (word.size() <= ending.size() + 1 || word.substr(word.size() - ending.size()) != ending) continue;
      std::string lemma(word.substr(0, word.size() - ending.size()));
      lemma += base;
      found = lookup(p, lemma);
      if (!found.empty()) {
        if (lemma_found) *lemma_found = std::move(lemma);
        return found;
      }
    }
    return {};
  }

  Synset synset(Pos p, size_t offset) const {
    Synset s;
    std::string_view line = data_[p].line_at(offset);
    // Everything after '|' is the gloss, which is not parsed.
    line = line.substr(0, line.find('|'));
    next_field(line);  // offset
    next_field(line);  // lexicographer file
    next_field(line);  // synset type
    // The word count is hexadecimal in data files, while pointer counts and offsets are decimal.
    size_t words = to_number(next_field(line), 16);
    for (size_t i = 0; i < words; ++i) {
      std::string_view w = next_field(line);
      w = w.substr(0, w.find('('));  // an adjective's position marker
      std::string lower(w);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.words.push_back(std::move(lower));
      next_field(line);  // lexical id
    }
    size_t pointers = to_number(next_field(line), 10);
    for (size_t i = 0; i < pointers; ++i) {
      std::string_view symbol = next_field(line), target = next_field(line), pos = next_field(line);
      std::string_view words_linked = next_field(line);
      // A missing part-of-speech field defaults to noun.
      std::pair<Pos, size_t> to{pos_of(pos.empty() ? 'n' : pos[0]), to_number(target, 10)};
      // The source/target field holds two hex digits for the source word and two for the target
      // word.
      if (symbol == "+" || symbol == "\\")
        s.derived.push_back({to_number(words_linked.substr(0, 2), 16), to_number(words_linked.substr(2), 16),
                             to.first, to.second});
      if (symbol == "@" || symbol == "@i") s.up.push_back(to);
      if (symbol == "~" || symbol == "~i") s.down.push_back(to);
      if (symbol == "&") s.similar.push_back(to);
    }
    return s;
  }

  Mapped index_[kPosCount], data_[kPosCount];
  std::vector<uint32_t> lines_[kPosCount];
  std::unordered_map<std::string, std::string> exceptions_[kPosCount];
};

// Opened once; a failure is kept as null for the process's life, so missing files are never
// retried.
const WordNet* shared_wordnet() {
  static const std::unique_ptr<WordNet> wn = [] {
    auto w = std::make_unique<WordNet>();
    return w->open() ? std::move(w) : nullptr;
  }();
  return wn.get();
}

// The answers for recent words: queries repeat their words.
class Cache {
 public:
  bool find(const std::string& word, std::vector<std::pair<uint64_t, float>>& out) {
    std::lock_guard lock(mu_);
    auto it = map_.find(word);
    if (it == map_.end()) return false;
    out = it->second;
    return true;
  }
  void put(const std::string& word, const std::vector<std::pair<uint64_t, float>>& related) {
    std::lock_guard lock(mu_);
    // The whole cache is dropped at kCacheWords entries rather than evicting one, which keeps put
    // cheap.
    if (map_.size() >= kCacheWords) map_.clear();
    map_.emplace(word, related);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::pair<uint64_t, float>>> map_;
};

}  // namespace

bool wordnet_available() { return shared_wordnet() != nullptr; }

bool wordnet_knows(std::string_view folded_phrase) {
  const WordNet* wn = shared_wordnet();
  return wn && !folded_phrase.empty() && wn->knows(folded_phrase);
}

std::vector<std::pair<uint64_t, float>> wordnet_related(std::string_view folded_word) {
  const WordNet* wn = shared_wordnet();
  std::vector<std::pair<uint64_t, float>> out;
  if (!wn || folded_word.empty()) return out;
  static Cache cache;
  std::string word(folded_word);
  // Two threads missing on the same word both compute it; emplace keeps whichever answer lands
  // first, and both are the same.
  if (cache.find(word, out)) return out;
  out = wn->related(word);
  cache.put(word, out);
  return out;
}

}  // namespace velk
