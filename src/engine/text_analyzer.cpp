/*
 * Turns UTF-8 text into the words and terms the index stores. split_words decodes code points,
 * folds each word to lower case without diacritics and drops a possessive 's; analyze_words sets
 * stop words aside as runs around each content word and maps the rest through base_forms and
 * porter_stem, by way of a per-thread cache. identifier_terms separately finds code-like names,
 * joined by '_', '-', '.', '/' or ':' or written in CamelCase, and emits terms for their parts and
 * wholes. term_hash gives each term a 64-bit hash.
 */
#include "engine/text_analyzer.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <unordered_map>

#include "core/unicode.h"
#include "engine/porter_stemmer.h"

namespace velk {
namespace {

// Folding stops once a word reaches this many bytes, so a longer word is cut, possibly a few bytes
// over, rather than split; add_term drops longer words outright.
constexpr size_t kMaxWordBytes = 64;

char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte gives the count of continuation bytes: 1110xxxx means two more; a stray
  // continuation byte, 10xxxxxx, gives -1 and becomes U+FFFD.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  // For a three-byte lead, 0x3F >> 2 = 0x0F keeps its four payload bits.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // A truncated or broken sequence yields U+FFFD with i left on the offending byte, so that byte
    // is read again as the next code point.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  // Non-spacing marks count as word characters so that a combining accent stays inside its word;
  // append_folded then drops it.
  return u_isalnum(static_cast<UChar32>(cp)) || u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK;
}

bool is_apostrophe(char32_t cp) { return cp == '\'' || cp == 0x2019; }

// Lower case without diacritics: the canonical decomposition's base letters.
void append_folded(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    return;
  }
  // Lowering comes before decomposition: É becomes é, whose NFD is e followed by U+0301, and only
  // the e is kept.
  if (u_charType(static_cast<UChar32>(cp)) == U_NON_SPACING_MARK) return;
  UChar32 lower = u_tolower(static_cast<UChar32>(cp));
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
  UChar decomposed[8];
  // A negative n means the character has no decomposition; then, as on any ICU error, the lowered
  // code point is appended whole.
  int32_t n = U_SUCCESS(status) ? unorm2_getDecomposition(nfd, lower, decomposed, 8, &status) : -1;
  if (n <= 0 || U_FAILURE(status)) {
    append_utf8(out, static_cast<char32_t>(lower));
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // U16_NEXT joins surrogate pairs, so a base letter outside the BMP comes out as one code
    // point.
    U16_NEXT(decomposed, i, n, c);
    if (u_charType(c) != U_NON_SPACING_MARK) append_utf8(out, static_cast<char32_t>(c));
  }
}

// Each stop word with its number, its place in the list counted from 1.
// Folded contractions that are words of their own stay out ("she'll" is
// "shell", which a software text means as the shell).
const std::unordered_map<std::string_view, uint8_t>& stop_words() {
  // Entries are in folded form without apostrophes, since split_words reads "don't" as "dont".
  static constexpr std::string_view kWords[] = {
      "a",         "about",   "above",   "after",  "again",    "against", "all",      "also",       "am",
      "an",        "and",     "any",     "are",    "arent",    "as",      "at",       "be",         "because",
      "been",      "before",  "being",   "below",  "between",  "both",    "but",      "by",         "can",
      "cant",      "could",   "couldnt", "d",      "did",      "didnt",   "do",       "does",       "doesnt",
      "doing",     "dont",    "down",    "during", "each",     "ever",    "few",      "for",        "from",
      "further",   "had",     "hadnt",   "has",    "hasnt",    "have",    "havent",   "having",     "he",
      "hed",       "hell",    "her",     "here",   "hers",     "herself", "hes",      "hey",        "hi",
      "him",       "himself", "his",     "how",    "i",        "id",      "if",       "im",         "in",
      "into",      "is",      "isnt",    "it",     "its",      "itself",  "ive",      "just",       "ll",
      "m",         "ma",      "may",     "me",     "might",    "more",    "most",     "must",       "my",
      "myself",    "no",      "nor",     "not",    "now",      "o",       "of",       "off",        "oh",
      "ok",        "okay",    "on",      "once",   "only",     "or",      "other",    "our",        "ours",
      "ourselves", "out",     "over",    "own",    "re",       "s",       "same",     "shall",      "she",
      "shed",      "shes",    "should",  "shouldnt", "so",      "some",    "such",     "t",
      "than",      "that",    "thats",   "the",    "their",    "theirs",  "them",     "themselves", "then",
      "there",     "theres",  "these",   "they",   "theyd",    "theyll",  "theyre",   "theyve",     "this",
      "those",     "through", "to",      "too",    "under",    "until",   "up",       "us",         "ve",
      "very",      "was",     "wasnt",   "we",     "wed",      "well",    "were",     "werent",     "weve",
      "what",      "whats",   "when",    "where",  "which",    "while",   "who",      "whom",       "whos",
      "why",       "will",    "with",    "wont",   "would",    "wouldnt", "y",        "yeah",       "yes",
      "you",       "youd",    "youll",   "your",   "youre",    "yours",   "yourself", "yourselves", "youve",
      "across",    "although", "among",  "either",  "neither",  "per",     "since",    "though",     "unless",
      "upon",      "versus",  "via",     "whenever", "whereas", "whether", "within"};
  static_assert(std::size(kWords) < 256, "a stop word's number is one byte");
  static const std::unordered_map<std::string_view, uint8_t> words = [] {
    std::unordered_map<std::string_view, uint8_t> m;
    // Numbers start at 1, so 0 can mean "not a stop word" in stop_word_id and analyze_words.
    for (size_t i = 0; i < std::size(kWords); ++i) m.emplace(kWords[i], static_cast<uint8_t>(i + 1));
    return m;
  }();
  return words;
}

// Irregular forms that the stemmer cannot reach, mapped to the base word the
// regular forms stem to ("went" and "going" both end up as "go").
const std::unordered_map<std::string_view, std::string_view>& base_forms() {
  static const std::unordered_map<std::string_view, std::string_view> forms = {
      {"went", "go"},         {"gone", "go"},          {"goes", "go"},           {"bought", "buy"},
      {"brought", "bring"},   {"thought", "think"},    {"taught", "teach"},      {"caught", "catch"},
      {"fought", "fight"},    {"sought", "seek"},      {"made", "make"},         {"took", "take"},
      {"taken", "take"},      {"gave", "give"},        {"given", "give"},        {"saw", "see"},
      {"seen", "see"},        {"came", "come"},        {"became", "become"},     {"got", "get"},
      {"gotten", "get"},      {"found", "find"},       {"knew", "know"},         {"known", "know"},
      {"grew", "grow"},       {"grown", "grow"},       {"threw", "throw"},       {"thrown", "throw"},
      {"flew", "fly"},        {"flown", "fly"},        {"drew", "draw"},         {"drawn", "draw"},
      {"wrote", "write"},     {"written", "write"},    {"drove", "drive"},       {"driven", "drive"},
      {"rode", "ride"},       {"ridden", "ride"},      {"spoke", "speak"},       {"spoken", "speak"},
      {"broke", "break"},     {"broken", "break"},     {"chose", "choose"},      {"chosen", "choose"},
      {"woke", "wake"},       {"woken", "wake"},       {"froze", "freeze"},      {"frozen", "freeze"},
      {"stole", "steal"},     {"stolen", "steal"},     {"forgot", "forget"},     {"forgotten", "forget"},
      {"began", "begin"},     {"begun", "begin"},      {"drank", "drink"},       {"drunk", "drink"},
      {"swam", "swim"},       {"swum", "swim"},        {"sang", "sing"},         {"sung", "sing"},
      {"rang", "ring"},       {"rung", "ring"},        {"ran", "run"},           {"sat", "sit"},
      {"ate", "eat"},         {"eaten", "eat"},        {"fallen", "fall"},       {"felt", "feel"},
      {"kept", "keep"},       {"met", "meet"},         {"paid", "pay"},          {"said", "say"},
      {"says", "say"},        {"sold", "sell"},        {"sent", "send"},         {"slept", "sleep"},
      {"spent", "spend"},     {"stood", "stand"},      {"told", "tell"},         {"understood", "understand"},
      {"won", "win"},         {"lost", "lose"},        {"built", "build"},       {"held", "hold"},
      {"heard", "hear"},      {"led", "lead"},         {"lent", "lend"},         {"meant", "mean"},
      {"shot", "shoot"},      {"fed", "feed"},         {"hid", "hide"},          {"hidden", "hide"},
      {"wore", "wear"},       {"worn", "wear"},        {"tore", "tear"},         {"torn", "tear"},
      {"dug", "dig"},         {"stuck", "stick"},      {"swung", "swing"},       {"hung", "hang"},
      {"spun", "spin"},       {"struck", "strike"},    {"shook", "shake"},       {"shaken", "shake"},
      {"forgave", "forgive"}, {"forgiven", "forgive"}, {"overcame", "overcome"}, {"did", "do"},
      {"done", "do"},         {"has", "have"},         {"had", "have"},          {"children", "child"},
      {"people", "person"},   {"men", "man"},          {"women", "woman"},       {"feet", "foot"},
      {"teeth", "tooth"},     {"mice", "mouse"},       {"geese", "goose"},       {"mom", "mother"},
      {"mum", "mother"},      {"dad", "father"}};
  return forms;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  auto finish = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = next_code_point(text, i);
    if (is_word_char(cp)) {
      // A word past the limit still consumes its characters here, so its tail is lost, not made
      // into a second word.
      if (word.size() < kMaxWordBytes) append_folded(word, cp);
      continue;
    }
    // An apostrophe with a word character on each side is skipped without ending the word, so
    // "don't" gives "dont". At the start or end of a word, or before any other character, it ends
    // the word like any separator.
    if (is_apostrophe(cp) && !word.empty() && i < text.size()) {
      size_t j = i;
      char32_t after = next_code_point(text, j);
      if (is_word_char(after)) {
        size_t k = j;
        bool possessive =
            (after == 's' || after == 'S') && (k >= text.size() || !is_word_char(next_code_point(text, k)));
        // Moving i past a lone s drops it, so "Anna's" gives "anna"; otherwise i stays on the
        // letter after the apostrophe, which the next turn appends.
        if (possessive) i = j;
        continue;
      }
    }
    finish();
  }
  finish();
  return words;
}

bool is_stop_word(std::string_view folded_word) { return stop_words().count(folded_word) > 0; }

uint8_t stop_word_id(std::string_view folded_word) {
  auto it = stop_words().find(folded_word);
  return it == stop_words().end() ? 0 : it->second;
}

std::string term_of(std::string_view folded_word) {
  const auto& forms = base_forms();
  auto it = forms.find(folded_word);
  // The irregular form's base word is what porter_stem sees, so "went" becomes porter_stem("go").
  return porter_stem(it == forms.end() ? folded_word : it->second);
}

// term_of with a per-thread memory: most words of a store recur, and
// stemming is the dearest step of analysis.
const std::string& cached_term(const std::string& word) {
  // Once 65,536 words are held, the whole cache is dropped and refilled, which bounds each
  // thread's memory without tracking use.
  constexpr size_t kMaxEntries = 1 << 16;
  thread_local std::unordered_map<std::string, std::string> cache;
  auto it = cache.find(word);
  if (it != cache.end()) return it->second;
  if (cache.size() >= kMaxEntries) cache.clear();
  return cache.emplace(word, term_of(word)).first->second;
}

namespace {

constexpr size_t kMaxSpeakerBytes = 40;
constexpr int kMaxSpeakerWords = 3;

}  // namespace

size_t speaker_prefix_length(std::string_view text) {
  // Only a colon within the first 40 bytes counts: "Anna Lee: hi" gives 9, the length through the
  // colon.
  size_t colon = text.substr(0, kMaxSpeakerBytes).find(':');
  if (colon == std::string_view::npos || colon == 0) return 0;
  if (colon + 1 < text.size() && text[colon + 1] != ' ' && text[colon + 1] != '\t') return 0;
  int words = 0;
  bool in_word = false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes of 0x80 and above pass as letters, so a non-ASCII name is accepted byte by byte; a
    // digit or other punctuation rejects the prefix. "Dr. Jane Smith:" counts three words and is
    // accepted; a fourth word gives 0.
    bool letter = std::isalpha(c) || c >= 0x80 || c == '\'' || c == '-' || c == '.';
    if (!letter && c != ' ') return 0;
    if (letter && !in_word) ++words;
    in_word = letter;
  }
  return words >= 1 && words <= kMaxSpeakerWords ? colon + 1 : 0;
}

std::vector<AnalyzedWord> analyze(std::string_view text) {
  size_t prefix = speaker_prefix_length(text);
  // The prefix ends at a colon, which ends a word, so its words are the first words of the whole
  // text and that many are marked as speaker words.
  return analyze_words(split_words(text), prefix ? split_words(text.substr(0, prefix)).size() : 0);
}

namespace {

// A run of stop words as the content word after it sees it (`before`: the
// nearest kept last) or the one before it (the nearest first).
StopRun stop_run(const std::vector<uint8_t>& ids, bool before) {
  StopRun run;
  run.count = static_cast<uint8_t>(std::min<size_t>(ids.size(), 255));
  const size_t kept = std::min(ids.size(), StopRun::kKept);
  // count keeps the run's full length, up to 255, while only the nearest kKept ids are stored: for
  // ids {3, 7, 9} with room for two, the run before a word keeps {7, 9} and the run after one
  // keeps {3, 7}.
  std::copy_n(before ? ids.end() - kept : ids.begin(), kept, run.ids);
  return run;
}

}  // namespace

std::vector<AnalyzedWord> analyze_words(const std::vector<std::string>& words, size_t speaker_words) {
  std::vector<AnalyzedWord> out;
  out.reserve(words.size());
  std::vector<uint8_t> stops;
  for (size_t i = 0; i < words.size(); ++i) {
    if (uint8_t id = stop_word_id(words[i])) {
      stops.push_back(id);
      continue;
    }
    // The stop words between two content words are both the after run of the earlier one and the
    // before run of the later one.
    if (!out.empty()) out.back().after = stop_run(stops, false);
    out.push_back({words[i], cached_term(words[i]), i < speaker_words, stop_run(stops, true), {}});
    stops.clear();
  }
  if (!out.empty()) out.back().after = stop_run(stops, false);
  // A text of stop words only, such as "what is it", keeps every word with empty runs, so it still
  // has terms; an empty word list yields nothing.
  if (out.empty())
    for (size_t i = 0; i < words.size(); ++i)
      out.push_back({words[i], cached_term(words[i]), i < speaker_words, {}, {}});
  return out;
}

namespace {

// Joins the parts of one identifier: "_" and "-" inside a name, the others
// between the names of a path.
bool joins_parts(char32_t cp) { return cp == '_' || cp == '-'; }
// Only '.', '/' or ':' marks the next segment as a new name, which add_identifier also indexes
// whole on its own.
bool joins_names(char32_t cp) { return cp == '.' || cp == '/' || cp == ':'; }
// At most two joiners in a row stay inside one identifier; a third ends it.
constexpr size_t kMaxJoiners = 2;  // "foo::bar", "a--b"
// A word of more CamelCase parts than this is data (base64, a key), not a
// name: its parts would only fill the index.
constexpr size_t kMaxCamelParts = 6;

bool is_upper(char32_t cp) {
  return cp < 0x80 ? cp >= 'A' && cp <= 'Z' : u_isupper(static_cast<UChar32>(cp)) != 0;
}
bool is_lower(char32_t cp) {
  return cp < 0x80 ? cp >= 'a' && cp <= 'z' : u_islower(static_cast<UChar32>(cp)) != 0;
}

// One run of word characters as written.
struct Segment {
  std::u32string chars;
  bool new_name = false;  // a path's joiner stands before it
};

std::string folded(std::u32string_view chars) {
  std::string out;
  for (char32_t cp : chars) append_folded(out, cp);
  return out;
}

bool has_letter(std::u32string_view chars) {
  return std::any_of(chars.begin(), chars.end(), [](char32_t cp) { return u_isalpha(static_cast<UChar32>(cp)) != 0; });
}

// The parts of a CamelCase word: a part starts at an upper-case letter after
// a lower-case one ("assign|Driver"), and at the last of several upper-case
// letters when a lower-case one follows ("HTTP|Server").
std::vector<std::u32string_view> camel_parts(std::u32string_view w) {
  std::vector<std::u32string_view> parts;
  size_t start = 0;
  for (size_t i = 1; i < w.size(); ++i) {
    // Digits are neither upper nor lower case, so they never start a part: "v2Api" stays one part.
    bool boundary = (is_lower(w[i - 1]) && is_upper(w[i])) ||
                    (i + 1 < w.size() && is_upper(w[i - 1]) && is_upper(w[i]) && is_lower(w[i + 1]));
    if (!boundary) continue;
    parts.push_back(w.substr(start, i - start));
    start = i;
  }
  parts.push_back(w.substr(start));
  return parts;
}

void add_term(std::vector<std::string>& out, const std::string& word) {
  // Terms longer than kMaxWordBytes are dropped rather than cut.
  if (!word.empty() && word.size() <= kMaxWordBytes) out.push_back(cached_term(word));
}

// The whole of segments [first, last), when two of them hold a letter.
void add_whole(std::vector<std::string>& out, const std::vector<Segment>& segments, size_t first, size_t last) {
  size_t lettered = 0;
  std::string whole;
  for (size_t i = first; i < last; ++i) {
    lettered += has_letter(segments[i].chars);
    whole += folded(segments[i].chars);
  }
  // A whole needs two segments that hold a letter: "foo_bar" adds "foobar", while "x_1" adds
  // nothing.
  if (lettered >= 2) add_term(out, whole);
}

void add_identifier(std::vector<std::string>& out, const std::vector<Segment>& segments) {
  for (const Segment& s : segments) {
    std::vector<std::u32string_view> parts = camel_parts(s.chars);
    // A segment of one part adds nothing here, and one of more than six parts is taken as data and
    // skipped.
    if (parts.size() < 2 || parts.size() > kMaxCamelParts) continue;
    for (std::u32string_view part : parts) {
      std::string word = folded(part);
      // Parts under two bytes and stop words are left out: "getAUser" splits into get, A and User,
      // and keeps "get" and "user".
      if (word.size() >= 2 && !is_stop_word(word)) add_term(out, word);
    }
  }
  size_t names = 0;
  for (size_t first = 0; first < segments.size();) {
    size_t last = first + 1;
    while (last < segments.size() && !segments[last].new_name) ++last;
    // "os.path_join" has the names [os] and [path, join]: "os" alone adds nothing, "pathjoin" is
    // added, and then, there being two names, "ospathjoin".
    add_whole(out, segments, first, last);
    ++names;
    first = last;
  }
  if (names > 1) add_whole(out, segments, 0, segments.size());
}

}  // namespace

std::vector<std::string> identifier_terms(std::string_view text) {
  std::vector<std::string> out;
  std::vector<Segment> segments;
  Segment current;
  size_t joiners = 0;
  bool path_joiner = false;
  auto end_identifier = [&] {
    // A lone segment counts only when it is CamelCase; a single plain word yields no identifier
    // terms.
    if (segments.size() > 1 || (segments.size() == 1 && camel_parts(segments[0].chars).size() > 1))
      add_identifier(out, segments);
    segments.clear();
  };
  for (size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (is_word_char(cp)) {
      if (current.chars.empty()) {
        // new_name comes from the joiners just passed, and the joiner count restarts once a word
        // character follows.
        current.new_name = path_joiner;
        joiners = 0;
        path_joiner = false;
      }
      current.chars += cp;
      continue;
    }
    if (!current.chars.empty()) segments.push_back(std::move(current));
    current = Segment();
    // A joiner only continues an identifier that already has a segment, so a leading "/" or "_"
    // closes an empty one.
    if ((joins_parts(cp) || joins_names(cp)) && !segments.empty() && joiners < kMaxJoiners) {
      ++joiners;
      path_joiner = path_joiner || joins_names(cp);
      continue;
    }
    joiners = 0;
    path_joiner = false;
    // Any other character, such as a space or comma, closes the identifier and emits its terms.
    end_identifier();
  }
  if (!current.chars.empty()) segments.push_back(std::move(current));
  end_identifier();
  return out;
}

uint64_t term_hash(std::string_view term) {
  // Each byte is xored in and then multiplied, so equal terms always hash alike and the order of
  // bytes matters.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : term) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace velk
