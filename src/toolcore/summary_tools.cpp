// summarize, get_summaries and detect_skills: folding old memories into
// time-bucket summaries, reading them, and finding repeated work that could
// become a skill. Every bound is checked before the store is reached.
#include <cmath>

#include "core/errors.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/records.h"
#include "toolcore/tool_args.h"
#include "toolcore/validators.h"

namespace velk {
namespace {

// Validates and forwards three tenant-scoped engine calls and turns their answers into text
// reports. summarize folds old records into bucket summaries, get_summaries lists summary records,
// and detect_skills lists clusters of alike records. summarize and detect_skills put their bound
// checks in the ToolFrame's check lambda, passed to run_framed along with the body. detect_skills'
// check also writes the validated hours that its body sends, so that check must run before the
// body. Row fields read for display are type-checked and throw a TypeError rather than being
// printed as whatever value arrived.
constexpr int64_t kShownChars = 200;
// The upper bound for min_occurrences; the other bounds, kMaxHours and kMaxLimit, come from the
// validators.
constexpr int64_t kMaxOccurrences = 1000;

// Newlines go only between lines, with none trailing.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The first `kShownChars` characters of a text field; any other value is a
// TypeError, as it cannot be cut.
std::string shown_text(const Object& row, std::string_view key, const char* fallback) {
  const Value v = field_or(row, key, fallback);
  // A missing field takes the fallback, so only a present value that is not text throws; a payload
  // stored as a mapping fails the whole listing.
  if (!v.is_str()) throw TypeError(std::string(key) + " must be text, got " + v.type_name());
  return cp_slice(v.as_str(), 0, kShownChars);
}

// bucket_hours and min_records must each be at least 1, while summarize_after_hours has only an
// upper bound, so 0 passes. For example, bucket_hours 0 throws before the store is reached.
void check_summarize_bounds(const BoundArgs& a) {
  const std::string max_hours = std::to_string(kMaxHours), max_limit = std::to_string(kMaxLimit);
  const int64_t bucket_hours = count_of(a["bucket_hours"]), min_records = count_of(a["min_records"]);
  if (bucket_hours < 1 || bucket_hours > kMaxHours) throw ValueError("bucket_hours must be 1-" + max_hours);
  if (min_records < 1 || min_records > kMaxLimit) throw ValueError("min_records must be 1-" + max_limit);
  if (count_of(a["summarize_after_hours"]) > kMaxHours)
    throw ValueError("summarize_after_hours must be <= " + max_hours);
}

std::optional<std::string> summarize(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  // The bounds check goes into the frame as its lambda instead of running here, so it becomes part
  // of the framed call.
  ToolFrame frame{"summarize", a["api_key"], tenant_meta(rt, a["tenant_id"]), [&] { check_summarize_bounds(a); }};
  return run_framed(rt, frame, [&](ToolCall& call) -> std::optional<std::string> {
    // gc_strategy is passed on as text without being compared with the three names the signature
    // lists.
    Value answer = call.db.call("summarize", List{tenant},
                                Object{{"bucket_hours", a["bucket_hours"]},
                                       {"min_records", a["min_records"]},
                                       {"summarize_after_hours", a["summarize_after_hours"]},
                                       {"gc_strategy", a["gc_strategy"]}});
    const Object r = as_mapping(answer, "the summarize result");
    // A missing counter prints as 0.
    return joined_lines({"Summarization Report:",
                         "  Buckets processed:  " + str(field_or(r, "buckets_processed", 0)),
                         "  Buckets skipped:    " + str(field_or(r, "buckets_skipped", 0)),
                         "  Records summarized: " + str(field_or(r, "records_summarized", 0)),
                         "  Summaries created:  " + str(field_or(r, "summaries_created", 0))});
  });
}

// Joins with commas and no spaces, so ["a","b"] gives "a,b" and a missing field gives "". A
// non-list value, or a tag that is not text, throws.
std::string joined_tags(const Object& row) {
  const Value tags = field_or(row, "tags", List{});
  if (!tags.is_list()) throw TypeError(std::string("tags must be a list, got ") + tags.type_name());
  std::string out;
  for (const Value& tag : tags.as_list()) {
    if (!tag.is_str()) throw TypeError(std::string("a tag must be text, got ") + tag.type_name());
    out += (out.empty() ? "" : ",") + tag.as_str();
  }
  return out;
}

std::optional<std::string> get_summaries(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  return run_framed(rt, ToolFrame{"get_summaries", a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> {
    // The engine receives validate_limit's result, not the raw argument.
    const int64_t limit = validate_limit(count_of(a["limit"]));
    Value answer = call.db.call("get_summaries", List{tenant}, Object{{"limit", limit}});
    const List& rows = rows_of(answer);
    if (rows.empty()) return "No summaries found.";
    std::vector<std::string> lines = {"Summaries (" + std::to_string(rows.size()) + " found):"};
    for (const Value& row : rows) {
      const Object r = as_mapping(row, "a summary row");
      // The line takes the form "  - <event_id> [<tags>]: <payload, first 200 characters>".
      lines.push_back("  - " + str(field_or(r, "event_id", "?")) + " [" + joined_tags(r) +
                      "]: " + shown_text(r, "payload", "{}"));
    }
    return joined_lines(lines);
  });
}

// Writes the validated hours through its out-parameter, and the body sends those instead of the
// raw argument. The threshold test is written as a negated range check, so NaN is refused too:
// 0.85 passes, while 1.2 and NaN throw.
void check_detect_bounds(const BoundArgs& a, int64_t& hours) {
  hours = validate_hours(count_of(a["hours"]));
  const double threshold = a["similarity_threshold"].as_double();
  if (!(threshold >= 0.0 && threshold <= 1.0)) throw ValueError("similarity_threshold must be 0.0-1.0");
  const int64_t occurrences = count_of(a["min_occurrences"]);
  if (occurrences < 1 || occurrences > kMaxOccurrences)
    throw ValueError("min_occurrences must be 1-" + std::to_string(kMaxOccurrences));
}

std::optional<std::string> detect_skills(Runtime& rt, const BoundArgs& a) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  // Starts at 0 and is filled in by the check lambda; the body reads it, so the check has to run
  // first.
  int64_t hours = 0;
  ToolFrame frame{"detect_skills", a["api_key"], tenant_meta(rt, a["tenant_id"]),
                  [&] { check_detect_bounds(a, hours); }};
  return run_framed(rt, frame, [&](ToolCall& call) -> std::optional<std::string> {
    // min_occurrences goes as given, having already been range-checked, and the threshold is
    // re-read as a double.
    Value answer = call.db.call("detect_skills", List{tenant},
                                Object{{"hours", hours},
                                       {"similarity_threshold", a["similarity_threshold"].as_double()},
                                       {"min_occurrences", a["min_occurrences"]}});
    const List& candidates = rows_of(answer);
    if (candidates.empty()) return "No skill candidates detected.";
    std::vector<std::string> lines = {"Skill Candidates (" + std::to_string(candidates.size()) + " found):"};
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Object c = as_mapping(candidates[i], "a skill candidate");
      // avg_similarity prints with two decimals, so 0.912 shows as 0.91; missing values print as
      // 0.
      lines.push_back("  " + std::to_string(i + 1) + ". " + str(field_or(c, "suggested_name", "?")) +
                      " (similarity=" + fixed_number(field_or(c, "avg_similarity", 0), 2, "avg_similarity") +
                      ", occurrences=" + str(field_or(c, "occurrence_count", 0)) + ")");
      // The description is indented under its entry and cut to 200 characters.
      lines.push_back("     " + shown_text(c, "description", ""));
    }
    return joined_lines(lines);
  });
}

}  // namespace

// The three handlers capture rt by reference, so the Runtime must outlive the returned specs.
std::vector<ToolSpec> summary_tools(Runtime& rt) {
  using namespace args;
  Signature summarize_sig{
      "summarize",
      {tenant_id(), integer("bucket_hours", 24, "Bucket size in hours"),
       integer("min_records", 20, "Minimum number of records in a bucket for it to be summarised"),
       integer("summarize_after_hours", 72, "Age in hours below which buckets are left alone"),
       text("gc_strategy", "additive_overlay",
            "What becomes of the summarised records: additive_overlay, tiered_compaction or tombstone_archive"),
       api_key()}};
  Signature summaries_sig{
      "get_summaries", {tenant_id(), integer("limit", 20, "Largest number of summaries to return"), api_key()}};
  Signature detect_sig{
      "detect_skills",
      {tenant_id(), integer("hours", 168, "How many hours back to scan (one week by default)"),
       number("similarity_threshold", 0.85, "Cosine similarity at which two records count as alike"),
       integer("min_occurrences", 3, "Smallest cluster reported as a candidate"), api_key()}};
  return {
      {"summarize",
       "Summarize old memories into compressed time-bucket summaries.\n\n"
       "Records are grouped by time bucket into structural summaries that recall can find; "
       "bucket_hours is the bucket size in hours, min_records the minimum number of records in a bucket "
       "for it to be summarised, summarize_after_hours the age in hours below which buckets are left "
       "alone, gc_strategy one of \"additive_overlay\", \"tiered_compaction\" or \"tombstone_archive\".",
       summarize_sig, [&rt](const BoundArgs& a) { return summarize(rt, a); }},
      {"get_summaries",
       "Get summary records for a tenant.\n\nlimit is the largest number of summaries to return.",
       summaries_sig, [&rt](const BoundArgs& a) { return get_summaries(rt, a); }},
      {"detect_skills",
       "Detect recurring patterns that could be saved as reusable skills.\n\n"
       "The engine scans the records of the last hours hours, clusters them by semantic similarity "
       "with the cosine-similarity threshold similarity_threshold, and returns as candidates the "
       "clusters with at least min_occurrences records; decide which to persist with save_skill.",
       detect_sig, [&rt](const BoundArgs& a) { return detect_skills(rt, a); }},
  };
}

}  // namespace velk
