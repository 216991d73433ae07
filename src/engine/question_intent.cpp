#include "engine/question_intent.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "engine/text_analyzer.h"

namespace velk {
namespace {

using Words = std::vector<std::string>;

bool among(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

bool has_any(const Words& words, std::initializer_list<std::string_view> set) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return among(w, set); });
}

// Whether the words open with `phrase`.
bool opens_with(const Words& words, std::initializer_list<std::string_view> phrase) {
  if (words.size() < phrase.size()) return false;
  return std::equal(phrase.begin(), phrase.end(), words.begin());
}

// Whether some word of `first` is followed, within `gap` words, by one of
// `then`.
bool followed(const Words& words, std::initializer_list<std::string_view> first,
              std::initializer_list<std::string_view> then, size_t gap) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (!among(words[i], first)) continue;
    for (size_t j = i + 1; j < words.size() && j <= i + gap; ++j)
      if (among(words[j], then)) return true;
  }
  return false;
}

// "should I", "can I", "may I": what ought to be done, by the project's
// rules or by the user's wishes.
bool asks_what_ought(const Words& w) {
  return has_any(w, {"should"}) || opens_with(w, {"can", "i"}) || opens_with(w, {"may", "i"});
}

// "what does the user want", "the user prefers", "what do they like".
bool asks_preference(const Words& w) {
  return asks_what_ought(w) ||
         has_any(w, {"prefer", "prefers", "preferred", "preference", "preferences", "dislikes"}) ||
         followed(w, {"user", "owner", "maintainer"},
                  {"want", "wants", "wanted", "like", "likes", "expect", "expects", "require", "requires",
                   "ask", "asks", "asked", "insist", "insists", "hate", "hates", "dislike"},
                  2);
}

// "are we allowed", "what must", "what's the rule".
bool asks_convention(const Words& w) {
  return asks_what_ought(w) ||
         has_any(w, {"must", "allowed", "rule", "convention", "conventions", "guideline", "guidelines",
                     "forbidden", "mandatory", "naming"});
}

// "why did we go with", "what did we choose", "why not".
bool asks_decision(const Words& w) {
  return has_any(w, {"choose", "chose", "chosen", "choosing", "choice", "picked", "opted", "decide", "decided",
                     "decision", "rationale", "tradeoff", "tradeoffs"}) ||
         followed(w, {"go", "went", "going", "gone"}, {"with"}, 1) || opens_with(w, {"why", "not"}) ||
         (followed(w, {"why"}, {"did", "didnt", "do", "dont"}, 1) &&
          followed(w, {"did", "didnt", "do", "dont"}, {"we"}, 1));
}

// "how do I run it locally", "set up", "install".
bool asks_setup(const Words& w) {
  return opens_with(w, {"how", "do", "i"}) || opens_with(w, {"how", "can", "i"}) || opens_with(w, {"how", "to"}) ||
         has_any(w, {"locally", "laptop", "setup", "install", "installed", "installing", "installation",
                     "onboarding", "bootstrap"}) ||
         followed(w, {"set", "setting"}, {"up"}, 1);
}

// "can we ... yet", "is ... still pending", "are we switching", "will it".
bool asks_open(const Words& w) {
  return has_any(w, {"yet", "pending", "planned", "planning", "blocked", "blocker", "considering", "proposed",
                     "proposing", "todo", "roadmap", "eventually", "upcoming", "undecided", "unresolved"}) ||
         opens_with(w, {"can", "we"}) || opens_with(w, {"will"}) ||
         (opens_with(w, {"are", "we"}) && w.size() > 2 && w[2].size() > 4 && w[2].ends_with("ing"));
}

std::vector<uint64_t> terms_of(std::initializer_list<std::string_view> words) {
  std::vector<uint64_t> out;
  for (std::string_view w : words) out.push_back(term_hash(term_of(w)));
  return out;
}

}  // namespace

std::vector<MemoryKind> memory_kinds_asked(const Words& words) {
  std::vector<MemoryKind> out;
  if (asks_preference(words)) out.push_back(MemoryKind::kPreference);
  if (asks_convention(words)) out.push_back(MemoryKind::kConvention);
  if (asks_decision(words)) out.push_back(MemoryKind::kDecision);
  if (asks_setup(words)) out.push_back(MemoryKind::kSetup);
  if (asks_open(words)) out.push_back(MemoryKind::kOpen);
  return out;
}

std::vector<uint64_t> kind_tag_terms(const std::vector<MemoryKind>& kinds) {
  // In the order of MemoryKind; a word stands for its other forms too.
  static const std::vector<uint64_t> tags[] = {
      terms_of({"bug", "bugfix", "fix", "issue", "incident", "defect", "regression", "error", "failure", "crash",
                "gotcha", "problem"}),
      terms_of({"decision", "choice", "adr", "rationale", "tradeoff"}),
      terms_of({"convention", "rule", "guideline", "standard", "policy", "practice", "style", "norm"}),
      terms_of({"setup", "install", "config", "configuration", "environment", "onboarding", "howto", "tooling"}),
      terms_of({"open", "todo", "pending", "question", "blocked", "planned", "plan", "backlog", "wip", "followup",
                "idea", "roadmap"}),
      terms_of({"preference", "taste", "wish"}),
  };
  std::vector<uint64_t> out;
  for (MemoryKind kind : kinds) {
    const std::vector<uint64_t>& terms = tags[static_cast<size_t>(kind)];
    out.insert(out.end(), terms.begin(), terms.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace velk
