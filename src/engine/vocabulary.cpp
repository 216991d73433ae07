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

// A name as terms, and what it names.
struct Name {
  std::vector<uint64_t> terms;
  std::vector<uint64_t> named;
  std::vector<uint64_t> broader;
  bool tool = false;
  bool failure = false;
};

struct Table {
  // Names by their first term; longest first within one first term.
  std::unordered_map<uint64_t, std::vector<Name>> by_first;
  size_t longest = 0;
};

void add_unique(std::vector<uint64_t>& list, uint64_t v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<uint64_t> terms_of_name(std::string_view name) {
  std::vector<uint64_t> out;
  for (const AnalyzedWord& w : analyze_words(split_words(name))) out.push_back(term_hash(w.term));
  return out;
}

Name& name_entry(Table& t, const std::vector<uint64_t>& terms) {
  std::vector<Name>& list = t.by_first[terms.front()];
  for (Name& n : list)
    if (n.terms == terms) return n;
  t.longest = std::max(t.longest, terms.size());
  list.push_back({terms, {}, {}, false, false});
  return list.back();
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
            std::vector<uint64_t> terms = terms_of_name(name);
            if (terms.empty()) return;
            Name& n = name_entry(t, terms);
            add_unique(n.named, id_term);
            n.tool = n.tool || with_products.count(id_term) > 0;
            n.failure = n.failure || symptom;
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
        std::vector<uint64_t> terms = terms_of_name(name);
        if (terms.empty()) return;
        Name& n = name_entry(t, terms);
        add_unique(n.named, product);
        n.tool = true;
        for (uint64_t c : categories_of[id]) add_unique(n.broader, c);
      });
    }
  }
  for (auto& [first, list] : t.by_first)
    std::stable_sort(list.begin(), list.end(),
                     [](const Name& a, const Name& b) { return a.terms.size() > b.terms.size(); });
  return t;
}

const Table& table() {
  static const Table t = build();
  return t;
}

bool matches_at(const std::vector<uint64_t>& terms, const std::vector<AnalyzedWord>& words, size_t i) {
  if (i + terms.size() > words.size()) return false;
  for (size_t k = 1; k < terms.size(); ++k)
    if (term_hash(words[i + k].term) != terms[k]) return false;
  return true;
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
        if (matches_at(n.terms, words, i)) {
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
