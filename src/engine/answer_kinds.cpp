#include "engine/answer_kinds.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "engine/text_analyzer.h"

namespace velk {
namespace {

struct Token {
  std::string word;  // lower case (ASCII), a possessive "'s" dropped
  bool capitalised = false;
  bool opens_sentence = false;
};

bool is_word_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80 || c == '\'';
}

// Words as written, split at spaces and punctuation; a word that opens the
// text or follows ".", "!", "?", ":" or a quote opens a sentence, so that
// its capital says nothing.
std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> out;
  bool opens = true;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (!is_word_byte(c) || c == '\'') {
      if (c == '.' || c == '!' || c == '?' || c == ':' || c == '"') opens = true;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_word_byte(text[end])) ++end;
    std::string_view raw = text.substr(i, end - i);
    while (raw.back() == '\'') raw.remove_suffix(1);
    Token t{std::string(raw), std::isupper(static_cast<unsigned char>(raw[0])) != 0, opens};
    std::transform(t.word.begin(), t.word.end(), t.word.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (t.word.size() > 2 && t.word.ends_with("'s")) t.word.resize(t.word.size() - 2);
    out.push_back(std::move(t));
    opens = false;
    i = end;
  }
  return out;
}

bool among(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool has_digit(std::string_view w) {
  return std::any_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

bool number_word(std::string_view w) {
  return among(w, {"two",      "three",    "four",    "five",    "six",      "seven",    "eight",   "nine",
                   "ten",      "eleven",   "twelve",  "thirteen", "fourteen", "fifteen",  "sixteen", "seventeen",
                   "eighteen", "nineteen", "twenty",  "thirty",  "forty",    "fifty",    "sixty",   "seventy",
                   "eighty",   "ninety",   "hundred", "thousand", "million", "billion",  "dozen",   "couple",
                   "half",     "twice",    "once",    "percent"});
}

bool holds_quantity(const std::vector<Token>& ts) {
  return std::any_of(ts.begin(), ts.end(), [](const Token& t) { return has_digit(t.word) || number_word(t.word); });
}

bool weekday(std::string_view w) {
  for (std::string_view d : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"})
    if (w == d || (w.size() == d.size() + 1 && w.starts_with(d) && w.back() == 's')) return true;
  return false;
}

bool month(std::string_view w) {
  return among(w, {"january", "february", "march", "april", "may", "june", "july", "august", "september",
                   "october", "november", "december"});
}

// A capitalised word that opens no sentence and is neither "I" nor a day
// or a month: a name.
bool name_at(const std::vector<Token>& ts, size_t i) {
  const Token& t = ts[i];
  return t.capitalised && !t.opens_sentence && !has_digit(t.word) && t.word != "i" && !t.word.starts_with("i'") &&
         !weekday(t.word) && !month(t.word);
}

bool place_preposition(std::string_view w) { return among(w, {"at", "in", "to", "from", "near", "around"}); }

bool determiner(std::string_view w) { return among(w, {"the", "a", "my", "our", "his", "her", "their", "your"}); }

// Whether the word at `i` follows "at", "in", "to", "from", maybe through
// a determiner: "moved to Leeds", "at the Christie".
bool after_place_preposition(const std::vector<Token>& ts, size_t i) {
  if (i >= 1 && place_preposition(ts[i - 1].word)) return true;
  return i >= 2 && determiner(ts[i - 1].word) && place_preposition(ts[i - 2].word);
}

bool holds_place(const std::vector<Token>& ts) {
  for (size_t i = 1; i < ts.size(); ++i)
    if (name_at(ts, i) && after_place_preposition(ts, i)) return true;
  return false;
}

// A name anywhere else: "Jess's dad", "with Marco".
bool holds_person(const std::vector<Token>& ts) {
  for (size_t i = 0; i < ts.size(); ++i)
    if (name_at(ts, i) && !after_place_preposition(ts, i)) return true;
  return false;
}

bool holds_preference(const std::vector<Token>& ts) {
  return std::any_of(ts.begin(), ts.end(), [](const Token& t) {
    return among(t.word, {"love", "loved", "loves", "favourite", "favorite", "prefer", "prefers", "preferred",
                          "enjoy", "enjoys", "enjoyed", "hate", "hates", "fan"});
  });
}

bool words_at(const std::vector<std::string>& words, size_t i, std::initializer_list<std::string_view> run) {
  for (std::string_view w : run)
    if (i >= words.size() || words[i++] != w) return false;
  return true;
}

bool asks_time_at(const std::vector<std::string>& words, size_t i) {
  return words[i] == "when" || words_at(words, i, {"what", "time"}) || words_at(words, i, {"what", "year"}) ||
         words_at(words, i, {"what", "date"}) || words_at(words, i, {"which", "day"}) ||
         words_at(words, i, {"which", "month"}) || words_at(words, i, {"which", "year"});
}

bool asks_liking(const std::vector<std::string>& words) {
  return !words.empty() && among(words.front(), {"what", "which"}) &&
         std::any_of(words.begin(), words.end(), [](const std::string& w) {
           return among(w, {"favourite", "favorite", "prefer", "prefers", "like", "likes", "enjoy", "enjoys"});
         });
}

}  // namespace

AnswerKind answer_kind_asked(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (asks_time_at(words, i) || words_at(words, i, {"how", "long"})) return AnswerKind::kTime;
    if (w == "how" && i + 1 < words.size() && among(words[i + 1], {"many", "much", "old"}))
      return AnswerKind::kQuantity;
    if (w == "where") return AnswerKind::kPlace;
    if (among(w, {"who", "whom", "whose"})) return AnswerKind::kPerson;
  }
  return asks_liking(words) ? AnswerKind::kPreference : AnswerKind::kNone;
}

bool lifts_kind(AnswerKind kind) { return kind != AnswerKind::kNone && kind != AnswerKind::kTime; }

bool holds_answer_kind(std::string_view text, AnswerKind kind) {
  const std::vector<Token> ts = tokens_of(text);
  switch (kind) {
    case AnswerKind::kQuantity: return holds_quantity(ts);
    case AnswerKind::kPlace: return holds_place(ts);
    case AnswerKind::kPerson: return holds_person(ts);
    case AnswerKind::kPreference: return holds_preference(ts);
    case AnswerKind::kNone:
    case AnswerKind::kTime: break;
  }
  return false;
}

uint64_t answer_kind_term(AnswerKind kind) {
  static const uint64_t first = term_hash("\x1f" "answer kind");
  return first + static_cast<uint64_t>(kind);
}

std::vector<uint64_t> answer_kind_terms(std::string_view text) {
  std::vector<uint64_t> out;
  for (AnswerKind k : {AnswerKind::kQuantity, AnswerKind::kPlace, AnswerKind::kPerson, AnswerKind::kPreference})
    if (holds_answer_kind(text, k)) out.push_back(answer_kind_term(k));
  return out;
}

}  // namespace velk
