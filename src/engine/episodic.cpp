// Episodic recall: a recall that knows about the current episode (the
// tenant's latest run of activity, broken by a quiet gap) and about a subject
// and a kind, and explains each answer in plain text for an agent.
#include <algorithm>

#include "engine/numbers.h"
#include "engine/payload_text.h"
#include "engine/recall_signals.h"
#include "engine/store.h"
#include "engine/text_format.h"

namespace velk {
namespace {

constexpr int64_t kEpisodeGapMs = 2 * 3600 * 1000;
constexpr size_t kEpisodeScanLimit = 5000;

bool same_word(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string Store::recall_epistemic(const EpisodicInput& in) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ++recalls_;
  const int64_t now = wall_clock_ms();
  std::string header = "Episodic recall for " + quoted(in.cue) + " (tenant " + in.tenant;
  if (in.subject) header += ", subject " + quoted(*in.subject);
  if (in.kind) header += ", kind " + quoted(*in.kind);
  header += ")";
  const TenantState* t = catalog_.tenant(in.tenant);
  if (!t || in.top_k <= 0 || in.budget_tokens <= 0) return header + ": no matching memories.";

  // The current episode: back from the newest live record until a quiet gap.
  int64_t episode_start = 0, last_activity = 0;
  size_t episode_size = 0, scanned = 0;
  for (size_t doc = t->docs.size(); doc-- > 0 && scanned < kEpisodeScanLimit; ++scanned) {
    const RecordMeta& r = catalog_.record(t->docs[doc]);
    if (r.deleted) continue;
    if (last_activity == 0) last_activity = r.ts_ms;
    else if (episode_start - r.ts_ms > kEpisodeGapMs) break;
    episode_start = r.ts_ms;
    ++episode_size;
  }

  RecallInput wide{in.cue, in.tenant, in.budget_tokens, std::max<int64_t>(in.top_k * 3, 30), std::nullopt,
                   std::nullopt};
  std::vector<RankedRecord> ranked = rank_locked(wide);
  QueryTerms cue = query_terms(in.cue);
  QueryTerms subject = in.subject ? query_terms(*in.subject) : QueryTerms{};
  ReaderLease db = lease_reader();

  struct Answer {
    RankedRecord r;
    double score;
    bool in_episode;
    bool subject_match;
    std::string payload;
  };
  std::vector<Answer> answers;
  for (const RankedRecord& r : ranked) {
    const RecordMeta& m = catalog_.record(r.seq);
    std::string payload = payload_of(*db, r.seq);
    bool subject_match = false;
    if (in.subject) {
      for (uint32_t tag : m.tags) subject_match = subject_match || same_word(catalog_.tag_name(tag), *in.subject);
      subject_match = subject_match || same_word(payload_field(payload, "subject"), *in.subject);
      bool all_terms = !subject.hashes.empty();
      for (uint64_t h : subject.hashes) all_terms = all_terms && t->text.contains(h, m.doc);
      subject_match = subject_match || all_terms;
      if (!subject_match) continue;
    }
    if (in.kind) {
      bool kind_match = same_word(mem_type_name(m.mem_type), *in.kind) ||
                        same_word(payload_field(payload, "kind"), *in.kind) ||
                        same_word(payload_field(payload, "type"), *in.kind);
      for (uint32_t tag : m.tags) kind_match = kind_match || same_word(catalog_.tag_name(tag), *in.kind);
      if (!kind_match) continue;
    }
    bool in_episode = episode_size > 0 && m.ts_ms >= episode_start;
    double score = in.subject ? 0.6 * r.score + 0.25 * in_episode + 0.15 * subject_match
                              : 0.7 * r.score + 0.3 * in_episode;
    answers.push_back({r, score, in_episode, subject_match, std::move(payload)});
  }
  std::stable_sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.score > b.score; });

  std::string out = header;
  if (episode_size > 0)
    out += "\nCurrent episode: " + std::to_string(episode_size) + " memories, started " +
           age_label(episode_start, now) + ", last activity " + age_label(last_activity, now) + ".";
  std::string lines;
  int64_t used = 0, shown = 0;
  for (const Answer& a : answers) {
    if (shown >= in.top_k) break;
    const RecordMeta& m = catalog_.record(a.r.seq);
    int64_t cost = m.payload_chars / 4;
    if (used + cost > in.budget_tokens) continue;
    used += cost;
    ++shown;
    std::vector<std::string> why;
    std::string matched;
    for (const AnalyzedWord& w : cue.words)
      if (t->text.contains(term_hash(w.term), m.doc) && matched.find(" " + w.word + ",") == std::string::npos)
        matched += " " + w.word + ",";
    if (!matched.empty()) why.push_back("matches" + matched.substr(0, matched.size() - 1));
    else why.push_back("related wording (similarity " + two_decimals(a.r.similarity) + ")");
    why.push_back(a.in_episode ? "in the current episode" : "earlier episode");
    if (a.subject_match) why.push_back("about " + *in.subject);
    if (a.r.causal > 0.0) why.push_back("causally linked to another strong match");
    if (m.pinned()) why.push_back("pinned");
    why.push_back("importance " + two_decimals(m.importance));
    lines += "\n" + std::to_string(shown) + ". [" + two_decimals(a.score) + "] " + one_line(payload_headline(a.payload), 200);
    lines += "\n   id=" + m.event_id + " · " + mem_type_name(m.mem_type) + " · " + age_label(m.ts_ms, now);
    std::string reasons;
    for (const std::string& w : why) reasons += (reasons.empty() ? "" : "; ") + w;
    lines += "\n   why: " + reasons;
  }
  if (shown == 0) return out + "\nNo matching memories.";
  return out + lines + "\n(" + std::to_string(shown) + " memories, about " + std::to_string(used) +
         " of " + std::to_string(in.budget_tokens) + " tokens)";
}

}  // namespace velk
