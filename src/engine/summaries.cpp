// summarize and get_summaries: folding a tenant's older records into one
// summary record per time bucket.
//
// The records considered are the tenant's current ones written before now -
// summarize_after_hours, other than summaries and skills. Buckets are
// bucket_hours wide, aligned on the epoch; records are in write-time order,
// so each bucket is one run of them. A bucket with at least min_records
// records and no summary yet gets one: an ordinary record (tag "summary",
// the bucket's most frequent tags, the covered ids as its causal parents, an
// idempotency key naming the bucket, so a bucket is summarised once) whose
// payload holds a readable summary, the key terms, counts and time span. The
// gc strategy then leaves the covered records alone, lowers their importance,
// or soft-deletes them, in the summary's own transaction; pinned records are
// never touched.
#include <algorithm>
#include <ctime>

#include "core/errors.h"
#include "core/json.h"
#include "engine/key_terms.h"
#include "engine/numbers.h"
#include "engine/record_roles.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr size_t kKeyTerms = 8;
constexpr size_t kSummaryTags = 5;
constexpr double kSummaryImportance = 0.6;
constexpr float kCompactionFactor = 0.5f;
constexpr const char* kSummarizer = "velk-summarizer";

constexpr const char* kStrategyNames[] = {"additive_overlay", "tiered_compaction", "tombstone_archive"};

int64_t hours_ms(int64_t hours) {
  int64_t ms = 0;
  if (__builtin_mul_overflow(hours, kHourMs, &ms)) return hours < 0 ? INT64_MIN : INT64_MAX;
  return ms;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::string utc_text(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(floor_div(ms, 1000));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%MZ", &tm);
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

bool has_tag(const RecordMeta& r, int64_t tag) {
  return tag >= 0 && std::find(r.tags.begin(), r.tags.end(), static_cast<uint32_t>(tag)) != r.tags.end();
}

}  // namespace

GcStrategy require_gc_strategy(const std::string& name) {
  for (size_t i = 0; i < std::size(kStrategyNames); ++i)
    if (name == kStrategyNames[i]) return static_cast<GcStrategy>(i);
  throw ValueError("invalid gc_strategy '" + name +
                   "': expected one of 'additive_overlay', 'tiered_compaction', 'tombstone_archive'");
}

struct Store::SummaryPlan {
  int64_t start_ms = 0;
  std::string key;            // the idempotency key naming the bucket
  std::vector<uint32_t> seqs;  // the covered records, in write order
};

std::vector<Store::SummaryPlan> Store::plan_summaries(const TenantState& t, const SummarizeInput& in,
                                                      uint64_t& buckets) {
  const int64_t width = hours_ms(in.bucket_hours);
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(wall_clock_ms(), hours_ms(in.summarize_after_hours), &cutoff)) cutoff = INT64_MAX;
  const int64_t summary_tag = catalog_.find_tag(kSummaryTag), skill_tag = catalog_.find_tag(kSkillTag);
  std::vector<SummaryPlan> plans;
  SummaryPlan open;
  bool any = false;
  auto close_bucket = [&] {
    if (!any) return;
    ++buckets;
    if (open.seqs.size() >= static_cast<uint64_t>(in.min_records) && !t.idempotency.count(open.key))
      plans.push_back(std::move(open));
    open = SummaryPlan();
  };
  for (uint32_t doc = 0; doc < t.docs.size() && t.doc_ts[doc] < cutoff; ++doc) {
    const RecordMeta& r = catalog_.record(t.docs[doc]);
    if (!r.current() || has_tag(r, summary_tag) || has_tag(r, skill_tag)) continue;
    const int64_t start = floor_div(r.ts_ms, width) * width;
    if (!any || start != open.start_ms) {
      close_bucket();
      any = true;
      open.start_ms = start;
      open.key = "summary:" + std::to_string(in.bucket_hours) + "h:" + std::to_string(start);
    }
    open.seqs.push_back(t.docs[doc]);
  }
  close_bucket();
  return plans;
}

std::string Store::write_summary(const SummaryPlan& plan, const SummarizeInput& in) {
  const TenantState& t = catalog_.tenant_at(catalog_.record(plan.seqs.front()).tenant);
  std::vector<std::string> payloads, covered;
  std::vector<uint64_t> per_tag(catalog_.tag_count(), 0);
  uint64_t per_type[4] = {0, 0, 0, 0};
  for (uint32_t seq : plan.seqs) {
    const RecordMeta& r = catalog_.record(seq);
    payloads.push_back(payload_of(*db_, seq));
    covered.push_back(r.event_id);
    for (uint32_t tag : r.tags) ++per_tag[tag];
    ++per_type[static_cast<int>(r.mem_type)];
  }
  // The bucket's own tags, most frequent first; none that would give the
  // summary a role (skill, pin, summary) of its own.
  std::vector<uint32_t> tag_ids;
  for (uint32_t id = 0; id < per_tag.size(); ++id) {
    const std::string& name = catalog_.tag_name(id);
    if (per_tag[id] && name != kSkillTag && name != kSummaryTag && name != kPinTag) tag_ids.push_back(id);
  }
  std::stable_sort(tag_ids.begin(), tag_ids.end(), [&](uint32_t a, uint32_t b) { return per_tag[a] > per_tag[b]; });
  tag_ids.resize(std::min(tag_ids.size(), kSummaryTags));
  WriteInput w;
  w.tenant = t.name;
  w.tags.push_back(kSummaryTag);
  List top_tags;
  std::string tag_text;
  for (uint32_t id : tag_ids) {
    w.tags.push_back(catalog_.tag_name(id));
    top_tags.emplace_back(Object{{"tag", catalog_.tag_name(id)}, {"count", static_cast<int64_t>(per_tag[id])}});
    tag_text += (tag_text.empty() ? "" : ", ") + catalog_.tag_name(id) + " (" + std::to_string(per_tag[id]) + ")";
  }
  Object types;
  for (MemType type : {MemType::Ephemeral, MemType::Session, MemType::LongTerm, MemType::Artifact})
    if (uint64_t n = per_type[static_cast<int>(type)]) types.set(mem_type_name(type), static_cast<int64_t>(n));
  const std::vector<std::string> terms = key_terms(payloads, t.text, kKeyTerms);
  const int64_t first_ts = catalog_.record(plan.seqs.front()).ts_ms;
  const int64_t last_ts = catalog_.record(plan.seqs.back()).ts_ms;
  const int64_t end_ms = plan.start_ms + hours_ms(in.bucket_hours);
  std::string text = "Summary of " + std::to_string(plan.seqs.size()) + " memories from " +
                     utc_text(plan.start_ms) + " to " + utc_text(end_ms) + ". Key terms: " + joined(terms) + ".";
  if (!tag_text.empty()) text += " Tags: " + tag_text + ".";
  List term_list(terms.begin(), terms.end());
  w.payload = to_json(Object{{"summary", text},
                             {"kind", "time_bucket_summary"},
                             {"bucket_start_ms", plan.start_ms},
                             {"bucket_end_ms", end_ms},
                             {"bucket_hours", in.bucket_hours},
                             {"record_count", static_cast<int64_t>(plan.seqs.size())},
                             {"first_ts", first_ts},
                             {"last_ts", last_ts},
                             {"key_terms", std::move(term_list)},
                             {"top_tags", std::move(top_tags)},
                             {"mem_types", std::move(types)},
                             {"gc_strategy", kStrategyNames[static_cast<int>(in.gc_strategy)]}});
  w.caused_by = std::move(covered);
  w.importance = kSummaryImportance;
  w.actor = kSummarizer;
  w.idempotency_key = plan.key;

  // The covered records the strategy may change: never a pinned one.
  std::vector<std::pair<uint32_t, float>> changed;
  if (in.gc_strategy != GcStrategy::AdditiveOverlay)
    for (uint32_t seq : plan.seqs)
      if (!catalog_.record(seq).pinned())
        changed.emplace_back(seq, catalog_.record(seq).importance * kCompactionFactor);
  const int64_t hlc = clock_.tick();
  const int64_t at = hlc_wall_ms(hlc);
  const bool archive = in.gc_strategy == GcStrategy::TombstoneArchive;
  std::string id = write_locked(w, features_of(w.payload, w.tags), embedder_ != nullptr, [&] {
    for (const auto& [seq, lowered] : changed) {
      if (!archive) {
        set_importance(seq, lowered, at, hlc, "summarized");
        continue;
      }
      db_->prepare("UPDATE records SET deleted_at_ms = ?, delete_reason = 'archived' WHERE seq = ?")
          .bind(1, at)
          .bind(2, int64_t{seq})
          .run();
      log_event(seq, "delete", at, hlc, "archived into " + plan.key);
    }
  });
  for (const auto& [seq, lowered] : changed) {
    if (archive)
      catalog_.mark_deleted(seq, at, false);
    else
      catalog_.record(seq).importance = lowered;
  }
  ++summaries_written_;
  return id;
}

Object Store::summarize(const SummarizeInput& in) {
  check_open();
  if (in.bucket_hours < 1) throw ValueError("bucket_hours must be at least 1");
  if (in.min_records < 1) throw ValueError("min_records must be at least 1");
  std::unique_lock lock(mu_);
  check_open();
  uint64_t buckets = 0, records = 0;
  std::vector<SummaryPlan> plans;
  if (const TenantState* t = catalog_.tenant(in.tenant)) plans = plan_summaries(*t, in, buckets);
  for (const SummaryPlan& plan : plans) {
    write_summary(plan, in);
    records += plan.seqs.size();
  }
  return Object{{"buckets_processed", static_cast<int64_t>(buckets)},
                {"buckets_skipped", static_cast<int64_t>(buckets - plans.size())},
                {"records_summarized", static_cast<int64_t>(records)},
                {"summaries_created", static_cast<int64_t>(plans.size())}};
}

List Store::get_summaries(const std::string& tenant, int64_t limit) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ++queries_;
  List out;
  const TenantState* t = catalog_.tenant(tenant);
  const int64_t tag = catalog_.find_tag(kSummaryTag);
  if (!t || tag < 0 || limit <= 0) return out;
  std::vector<uint32_t> picked;
  for (size_t doc = t->docs.size(); doc-- > 0 && picked.size() < static_cast<uint64_t>(limit);) {
    const RecordMeta& r = catalog_.record(t->docs[doc]);
    if (r.current() && has_tag(r, tag)) picked.push_back(t->docs[doc]);
  }
  ReaderLease db = lease_reader();
  for (uint32_t seq : picked) out.emplace_back(record_value(*db, seq));
  return out;
}

}  // namespace velk
