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

// A gap of more than two hours between records ends the episode.
constexpr int64_t kEpisodeGapMs = 2 * 3600 * 1000;
// Deleted records also count toward this limit.
constexpr size_t kEpisodeScanLimit = 5000;

bool same_word(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The tenant's latest run of activity: back from its newest live record
// until a quiet gap.
struct Episode {
  int64_t start_ms = 0;
  int64_t last_ms = 0;
  size_t size = 0;
};

// Walks t.docs from its end, moving start_ms back one record at a time. With records at 10:00,
// 9:00 and 6:30, the 2.5-hour gap stops the walk, giving an episode from 9:00 to 10:00 with size
// 2.
Episode current_episode(const Catalog& catalog, const TenantState& t) {
  Episode e;
  size_t scanned = 0;
  for (size_t doc = t.docs.size(); doc-- > 0 && scanned < kEpisodeScanLimit; ++scanned) {
    const RecordMeta& r = catalog.record(t.docs[doc]);
    if (r.deleted) continue;
    if (e.size == 0)
      e.last_ms = r.ts_ms;
    else if (e.start_ms - r.ts_ms > kEpisodeGapMs)
      break;
    e.start_ms = r.ts_ms;
    ++e.size;
  }
  return e;
}

// About the subject: tagged with it, naming it in the payload's "subject",
// or holding every word of it.
bool about(const Catalog& catalog, const TenantState& t, const RecordMeta& r, const std::string& payload,
           const std::string& subject, const QueryTerms& subject_terms) {
  for (uint32_t tag : r.tags)
    if (same_word(catalog.tag_name(tag), subject)) return true;
  if (same_word(payload_field(payload, "subject"), subject)) return true;
  // Every term of the subject must be in the record's text; a subject that yields no terms matches
  // through tags or the payload field only.
  for (uint64_t h : subject_terms.hashes)
    if (!t.text.contains(h, r.doc)) return false;
  return !subject_terms.hashes.empty();
}

// Of the kind: its memory type, the payload's "kind" or "type", or a tag.
bool of_kind(const Catalog& catalog, const RecordMeta& r, const std::string& payload,
             const std::string& kind) {
  if (same_word(mem_type_name(r.mem_type), kind) || same_word(payload_field(payload, "kind"), kind) ||
      same_word(payload_field(payload, "type"), kind))
    return true;
  for (uint32_t tag : r.tags)
    if (same_word(catalog.tag_name(tag), kind)) return true;
  return false;
}

struct Answer {
  RankedRecord ranked;
  double score;
  bool in_episode;
  bool about_subject;
  std::string payload;
};

// Why an answer came back, for the agent reading it.
std::string reasons(const TenantState& t, const RecordMeta& r, const Answer& a, const QueryTerms& cue,
                    const EpisodicInput& in) {
  // Each word is held as " word,", so a cue word repeated in the query is listed once. The last
  // comma is cut below; "deploy failed" gives "matches deploy, failed".
  std::string matched;
  for (const AnalyzedWord& w : cue.words)
    if (t.text.contains(term_hash(w.term), r.doc) && matched.find(" " + w.word + ",") == std::string::npos)
      matched += " " + w.word + ",";
  std::string out = matched.empty() ? "related wording (similarity " + two_decimals(a.ranked.similarity) + ")"
                                    : "matches" + matched.substr(0, matched.size() - 1);
  out += a.in_episode ? "; in the current episode" : "; earlier episode";
  if (a.about_subject) out += "; about " + *in.subject;
  if (a.ranked.causal > 0.0) out += "; causally linked to another strong match";
  if (r.pinned()) out += "; pinned";
  return out + "; importance " + two_decimals(r.importance);
}

}  // namespace

std::string Store::recall_epistemic(const EpisodicInput& in) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ++recalls_;
  const int64_t now = wall_clock_ms();
  std::string out = "Episodic recall for " + quoted(in.cue) + " (tenant " + in.tenant;
  if (in.subject) out += ", subject " + quoted(*in.subject);
  if (in.kind) out += ", kind " + quoted(*in.kind);
  out += ")";
  const TenantState* t = catalog_.tenant(in.tenant);
  // An unknown tenant, or a non-positive top_k or budget, ends the call with no ranking done.
  if (!t || in.top_k <= 0 || in.budget_tokens <= 0) return out + ": no matching memories.";

  Episode episode = current_episode(catalog_, *t);
  // Ranks three times top_k candidates, at least 30, with top_k capped first at 100000. A top_k of
  // 5 asks for 30 and a top_k of 20 asks for 60, leaving room for the subject and kind filters
  // applied below.
  RecallInput wide{in.cue,           in.tenant,
                   in.budget_tokens, std::max<int64_t>(std::min<int64_t>(in.top_k, 100000) * 3, 30),
                   std::nullopt,     std::nullopt};
  QueryTerms cue = query_terms(in.cue);
  QueryTerms subject = in.subject ? query_terms(*in.subject) : QueryTerms{};
  ReaderLease db = lease_reader();
  std::vector<Answer> answers;
  for (const RankedRecord& r : rank_locked(wide)) {
    const RecordMeta& m = catalog_.record(r.seq);
    std::string payload = payload_of(*db, r.seq);
    bool about_subject = in.subject && about(catalog_, *t, m, payload, *in.subject, subject);
    if ((in.subject && !about_subject) || (in.kind && !of_kind(catalog_, m, payload, *in.kind))) continue;
    bool in_episode = episode.size > 0 && m.ts_ms >= episode.start_ms;
    // Blends rank score with episode and subject. With no subject, a score of 0.5 in the current
    // episode gives 0.35 + 0.3 = 0.65.
    double score = in.subject ? 0.6 * r.score + 0.25 * in_episode + 0.15 * about_subject
                              : 0.7 * r.score + 0.3 * in_episode;
    answers.push_back({r, score, in_episode, about_subject, std::move(payload)});
  }
  // Stable, so answers with equal blended scores keep rank_locked's order.
  std::stable_sort(answers.begin(), answers.end(),
                   [](const Answer& a, const Answer& b) { return a.score > b.score; });

  if (episode.size > 0)
    out += "\nCurrent episode: " + std::to_string(episode.size) + " memories, started " +
           age_label(episode.start_ms, now) + ", last activity " + age_label(episode.last_ms, now) + ".";
  int64_t used = 0, shown = 0;
  for (const Answer& a : answers) {
    const RecordMeta& m = catalog_.record(a.ranked.seq);
    // Tokens are estimated at four payload characters each.
    int64_t cost = m.payload_chars / 4;
    if (shown >= in.top_k) break;
    // An answer over the budget is skipped rather than ending the list, so a later, shorter one
    // can still fit.
    if (used + cost > in.budget_tokens) continue;
    used += cost;
    ++shown;
    out += "\n" + std::to_string(shown) + ". [" + two_decimals(a.score) + "] " +
           one_line(payload_headline(a.payload), 200);
    out += "\n   id=" + m.event_id + " · " + mem_type_name(m.mem_type) + " · " + age_label(m.ts_ms, now);
    out += "\n   why: " + reasons(*t, m, a, cue, in);
  }
  if (shown == 0) return out + "\nNo matching memories.";
  return out + "\n(" + std::to_string(shown) + " memories, about " + std::to_string(used) + " of " +
         std::to_string(in.budget_tokens) + " tokens)";
}

}  // namespace velk
