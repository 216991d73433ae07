#include "engine/vocabulary.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velk {
namespace {

constexpr std::string_view kText =
#include "engine/software_vocabulary.inc"
    ;

// A name as the words it is made of, and what it names. Its content words
// match by their terms; the stop words it has ("log in", "out of memory")
// must stand beside them in the text as they stand in the name.
struct Name {
  std::vector<uint64_t> terms;             // of the content words
  std::vector<std::vector<uint8_t>> gaps;  // stop words between content words k and k + 1
  std::vector<uint8_t> leading, trailing;  // stop words before the first and after the last
  std::string written;  // when set, the one word the name must be met as
  std::vector<uint64_t> named;
  std::vector<uint64_t> broader;
  bool tool = false;
  bool failure = false;

  // All its words, stop words included.
  size_t length() const {
    size_t n = terms.size() + leading.size() + trailing.size();
    for (const std::vector<uint8_t>& gap : gaps) n += gap.size();
    return n;
  }
  bool same_pattern(const Name& o) const {
    return terms == o.terms && gaps == o.gaps && leading == o.leading && trailing == o.trailing && written == o.written;
  }
};

struct Table {
  // Names by their first term; longest first within one first term.
  std::unordered_map<uint64_t, std::vector<Name>> by_first;
};

void add_unique(std::vector<uint64_t>& list, uint64_t v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A name of a letter or two and an "s" ("kms", "gcs", "tls") is an
// abbreviation whose "s" is its own, not a plural: it stems to "km", "gc"
// or "tl", words it is not, so it is matched only as written.
bool written_only(const std::string& word) {
  constexpr size_t kMaxStem = 2;
  return word.size() > 1 && word.back() == 's' && term_of(word).size() <= kMaxStem;
}

// The pattern of a name; a name of nothing but stop words ("shell") is
// taken as content words, as the analyzer takes such a text.
Name pattern_of(std::string_view text) {
  Name name;
  std::vector<std::string> words = split_words(text);
  const bool all_stop = std::all_of(words.begin(), words.end(), [](const std::string& w) { return is_stop_word(w); });
  std::vector<uint8_t> stops;
  for (const std::string& w : words) {
    uint8_t id = all_stop ? 0 : stop_word_id(w);
    if (id) {
      stops.push_back(id);
      continue;
    }
    (name.terms.empty() ? name.leading : name.gaps.emplace_back()) = stops;
    stops.clear();
    name.terms.push_back(term_hash(term_of(w)));
  }
  name.trailing = stops;
  if (words.size() == 1 && written_only(words.front())) name.written = words.front();
  return name;
}

// The entry of a name, made on first sight; none for a name without words.
Name* name_entry(Table& t, std::string_view text) {
  Name pattern = pattern_of(text);
  if (pattern.terms.empty()) return nullptr;
  std::vector<Name>& list = t.by_first[pattern.terms.front()];
  for (Name& n : list)
    if (n.same_pattern(pattern)) return &n;
  list.push_back(std::move(pattern));
  return &list.back();
}

// Calls `each` with every name of an entry line: its id, then the names
// after the colon.
template <typename F>
void for_each_name(std::string_view line, F each) {
  size_t colon = line.find(':');
  each(trim(line.substr(0, colon)));
  if (colon == std::string_view::npos) return;
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view name = trim(rest.substr(0, comma));
    if (!name.empty()) each(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
}

std::string_view id_of(std::string_view line) { return trim(line.substr(0, line.find(':'))); }

Table build() {
  Table t;
  // Products first collect their categories, so that a name of a product
  // listed under two categories implies both.
  std::unordered_map<std::string, std::vector<uint64_t>> categories_of;
  std::unordered_set<uint64_t> with_products;
  uint64_t category = 0;
  for (int pass = 0; pass < 2; ++pass) {
    std::string_view text = kText;
    while (!text.empty()) {
      size_t eol = text.find('\n');
      std::string_view line = trim(text.substr(0, eol));
      text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
      if (line.empty() || line.front() == '#') continue;
      if (line.front() == '=' || line.front() == '!') {
        bool symptom = line.front() == '!';
        line = trim(line.substr(1));
        uint64_t id_term = concept_term(symptom ? "symptom" : "category", id_of(line));
        if (!symptom) category = id_term;
        if (pass == 1)
          for_each_name(line, [&](std::string_view name) {
            Name* n = name_entry(t, name);
            if (!n) return;
            add_unique(n->named, id_term);
            n->tool = n->tool || with_products.count(id_term) > 0;
            n->failure = n->failure || symptom;
          });
        continue;
      }
      std::string id(id_of(line));
      if (pass == 0) {
        if (category) {
          add_unique(categories_of[id], category);
          with_products.insert(category);
        }
        continue;
      }
      uint64_t product = concept_term("product", id);
      for_each_name(line, [&](std::string_view name) {
        Name* n = name_entry(t, name);
        if (!n) return;
        add_unique(n->named, product);
        n->tool = true;
        for (uint64_t c : categories_of[id]) add_unique(n->broader, c);
      });
    }
  }
  for (auto& [first, list] : t.by_first)
    std::stable_sort(list.begin(), list.end(),
                     [](const Name& a, const Name& b) { return a.length() > b.length(); });
  return t;
}

const Table& table() {
  static const Table t = build();
  return t;
}

// A name's gap of stop words ("time to live") is matched word for word; a
// name without one lets the text have any ("lock its version").
bool gap_fits(const StopRun& run, const std::vector<uint8_t>& ids) {
  return ids.empty() || (run.count == ids.size() && ids.size() <= StopRun::kKept &&
                         std::equal(ids.begin(), ids.end(), run.ids));
}

bool run_ends_with(const StopRun& run, const std::vector<uint8_t>& ids) {
  const size_t kept = std::min<size_t>(run.count, StopRun::kKept);
  return kept >= ids.size() && std::equal(ids.begin(), ids.end(), run.ids + kept - ids.size());
}

bool run_starts_with(const StopRun& run, const std::vector<uint8_t>& ids) {
  return std::min<size_t>(run.count, StopRun::kKept) >= ids.size() && std::equal(ids.begin(), ids.end(), run.ids);
}

bool matches_at(const Name& n, const std::vector<AnalyzedWord>& words, size_t i) {
  const size_t last = i + n.terms.size() - 1;
  if (last >= words.size()) return false;
  for (size_t k = 1; k < n.terms.size(); ++k)
    if (term_hash(words[i + k].term) != n.terms[k] || !gap_fits(words[i + k - 1].after, n.gaps[k - 1])) return false;
  return run_ends_with(words[i].before, n.leading) && run_starts_with(words[last].after, n.trailing) &&
         (n.written.empty() || words[i].word == n.written);
}

}  // namespace

std::string_view vocabulary_text() { return kText; }

uint64_t concept_term(std::string_view kind, std::string_view id) {
  // A unit separator cannot occur in a word, so no word has this term.
  std::string key = "\x1f";
  key.append(kind).append(":").append(id);
  return term_hash(key);
}

std::vector<ConceptHit> find_concepts(const std::vector<AnalyzedWord>& words) {
  const Table& t = table();
  std::vector<ConceptHit> hits;
  for (size_t i = 0; i < words.size();) {
    auto it = t.by_first.find(term_hash(words[i].term));
    const Name* found = nullptr;
    if (it != t.by_first.end())
      for (const Name& n : it->second)
        if (matches_at(n, words, i)) {
          found = &n;
          break;
        }
    if (!found) {
      ++i;
      continue;
    }
    hits.push_back({i, found->terms.size(), found->named, found->broader, found->tool, found->failure});
    i += found->terms.size();
  }
  return hits;
}

}  // namespace velk
