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
// or soft-deletes them (summary_strategy.cpp). A call first finishes the
// strategies that a call killed half-way left unfinished.
#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "core/errors.h"
#include "core/json.h"
#include "engine/key_terms.h"
#include "engine/record_roles.h"
#include "engine/summary_plan.h"

namespace velk {
namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr size_t kKeyTerms = 8;
constexpr size_t kSummaryTags = 5;
constexpr double kSummaryImportance = 0.6;
constexpr const char* kSummarizer = "velk-summarizer";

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

// What a summary says of the records it covers, gathered a slice at a time.
struct Store::BucketContents {
  std::vector<std::string> covered;  // event ids, in write order
  std::unordered_map<std::string, uint64_t> per_tag;
  uint64_t per_type[4] = {0, 0, 0, 0};
  KeyTermCounter terms;
  int64_t first_ts = 0, last_ts = 0;
};

std::vector<Store::SummaryPlan> Store::plan_summaries(const SummarizeInput& in, const FinishedSummaries& finished,
                                                      uint64_t& buckets) {
  const int64_t width = hours_ms(in.bucket_hours);
  int64_t cutoff = 0;
  if (__builtin_sub_overflow(wall_clock_ms(), hours_ms(in.summarize_after_hours), &cutoff)) cutoff = INT64_MAX;
  std::vector<SummaryPlan> plans;
  SummaryPlan open;
  bool any = false;
  auto close_bucket = [&] {
    if (!any) return;
    const bool just_finished = std::count(finished.keys.begin(), finished.keys.end(), open.key);
    buckets += !just_finished;
    if (!just_finished && open.seqs.size() >= static_cast<uint64_t>(in.min_records)) plans.push_back(std::move(open));
    open = SummaryPlan();
  };
  // Records written from now on are younger than the cutoff, so the scan
  // ends where it would have ended had nothing been written meanwhile.
  for (uint32_t doc = 0, done = 0; !done;) {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(in.tenant);
    if (!t) break;
    const int64_t summary_tag = catalog_.find_tag(kSummaryTag), skill_tag = catalog_.find_tag(kSkillTag);
    for (LockSlice slice; !(done = doc >= t->docs.size() || t->doc_ts[doc] >= cutoff) && !slice.over(); ++doc) {
      const RecordMeta& r = catalog_.record(t->docs[doc]);
      if (!r.current() || has_tag(r, summary_tag) || has_tag(r, skill_tag)) continue;
      const int64_t start = floor_div(r.ts_ms, width) * width;
      if (!any || start != open.start_ms) {
        close_bucket();
        any = true;
        open.start_ms = start;
        open.key = "summary:" + std::to_string(in.bucket_hours) + "h:" + std::to_string(start);
      }
      open.seqs.push_back(t->docs[doc]);
    }
  }
  close_bucket();
  return plans;
}

bool Store::already_summarized(const std::string& tenant, const SummaryPlan& plan) const {
  const TenantState* t = catalog_.tenant(tenant);
  return !t || t->idempotency.count(plan.key);
}

bool Store::read_bucket(const SummaryPlan& plan, const std::string& tenant, BucketContents& out) {
  // Room made without the lock: doubling a million ids inside a slice moved them all there.
  out.covered.reserve(plan.seqs.size());
  for (size_t next = 0; next < plan.seqs.size();) {
    std::vector<std::string> payloads;
    {
      std::shared_lock lock = read_slice();
      if (already_summarized(tenant, plan)) return false;
      ReaderLease db = lease_reader();
      std::vector<uint64_t> per_tag(catalog_.tag_count(), 0);
      for (LockSlice slice; next < plan.seqs.size() && !slice.over(); ++next) {
        const RecordMeta& r = catalog_.record(plan.seqs[next]);
        payloads.push_back(payload_of(*db, plan.seqs[next]));
        out.covered.push_back(r.event_id);
        for (uint32_t tag : r.tags) ++per_tag[tag];
        ++out.per_type[static_cast<int>(r.mem_type)];
        if (next == 0) out.first_ts = r.ts_ms;
        out.last_ts = r.ts_ms;
      }
      for (uint32_t id = 0; id < per_tag.size(); ++id)
        if (per_tag[id]) out.per_tag[catalog_.tag_name(id)] += per_tag[id];
    }
    for (const std::string& payload : payloads) out.terms.add(payload);
  }
  return true;
}

bool Store::write_summary(const SummaryPlan& plan, const SummarizeInput& in) {
  BucketContents bucket;
  if (!read_bucket(plan, in.tenant, bucket)) return false;
  std::vector<std::string> terms;
  // The bucket's own tags, most frequent first (ties in the order the store
  // first saw them); none that would give the summary a role (skill, pin,
  // summary) of its own.
  std::vector<std::pair<int64_t, std::string>> tags;
  {
    std::shared_lock lock = read_slice();
    if (already_summarized(in.tenant, plan)) return false;
    terms = bucket.terms.best(catalog_.tenant(in.tenant)->text, kKeyTerms);
    for (const auto& [name, count] : bucket.per_tag)
      if (name != kSkillTag && name != kSummaryTag && name != kPinTag) tags.emplace_back(catalog_.find_tag(name), name);
  }
  std::sort(tags.begin(), tags.end());
  std::stable_sort(tags.begin(), tags.end(),
                   [&](const auto& a, const auto& b) { return bucket.per_tag[a.second] > bucket.per_tag[b.second]; });
  tags.resize(std::min(tags.size(), kSummaryTags));
  WriteInput w;
  w.tenant = in.tenant;
  w.tags.push_back(kSummaryTag);
  List top_tags;
  std::string tag_text;
  for (const auto& [id, name] : tags) {
    const uint64_t count = bucket.per_tag[name];
    w.tags.push_back(name);
    top_tags.emplace_back(Object{{"tag", name}, {"count", static_cast<int64_t>(count)}});
    tag_text += (tag_text.empty() ? "" : ", ") + name + " (" + std::to_string(count) + ")";
  }
  Object types;
  for (MemType type : {MemType::Ephemeral, MemType::Session, MemType::LongTerm, MemType::Artifact})
    if (uint64_t n = bucket.per_type[static_cast<int>(type)]) types.set(mem_type_name(type), static_cast<int64_t>(n));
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
                             {"first_ts", bucket.first_ts},
                             {"last_ts", bucket.last_ts},
                             {"key_terms", std::move(term_list)},
                             {"top_tags", std::move(top_tags)},
                             {"mem_types", std::move(types)},
                             {"gc_strategy", gc_strategy_name(in.gc_strategy)}});
  w.caused_by = std::move(bucket.covered);
  w.importance = kSummaryImportance;
  w.actor = kSummarizer;
  w.idempotency_key = plan.key;
  const DocFeatures features = features_of(w.payload, w.tags);
  const WriteLists lists = prepare_lists(w);
  // The summary's terms are its bucket's commonest: their lists, long and
  // maybe still borrowed from the loaded index, grow now, a slice at a time,
  // rather than all under the summary's own hold of the lock.
  for (size_t i = 0; i < features.terms.terms.size();) {
    std::unique_lock lock = write_slice();
    TenantState* t = catalog_.tenant(in.tenant);
    if (!t) break;
    for (LockSlice slice; i < features.terms.terms.size() && !slice.over(); ++i)
      t->text.make_room(features.terms.terms[i].hash);
  }

  std::unique_lock lock = write_slice();
  if (already_summarized(in.tenant, plan)) return false;
  // The strategy's first batch commits with the summary, the rest after it.
  const uint32_t tenant_index = catalog_.tenant(in.tenant)->index;
  size_t next = 0;
  const int64_t hlc = clock_.tick();
  std::vector<std::pair<uint32_t, float>> changed;
  write_locked(
      w, features, embedder_ != nullptr,
      [&] { changed = apply_strategy(tenant_index, plan, in.gc_strategy, next, hlc); }, &lists);
  ++summaries_written_;
  catalog_strategy(changed, in.gc_strategy, hlc);
  lock.unlock();
  if (next < plan.seqs.size()) finish_strategy(in.tenant, plan, in.gc_strategy, next);
  return true;
}

Object Store::summarize(const SummarizeInput& in) {
  check_open();
  if (in.bucket_hours < 1) throw ValueError("bucket_hours must be at least 1");
  if (in.min_records < 1) throw ValueError("min_records must be at least 1");
  const FinishedSummaries finished = finish_pending_strategies(in.tenant);
  uint64_t buckets = 0, records = finished.records, created = 0;
  // Each bucket is summarised once: one that another call summarised
  // meanwhile is skipped, as one summarised before this call is. A bucket
  // whose summary this call finished is processed, not skipped, and the
  // records it reached in it are summarised.
  for (const SummaryPlan& plan : plan_summaries(in, finished, buckets))
    if (write_summary(plan, in)) {
      ++created;
      records += plan.seqs.size();
    }
  return Object{{"buckets_processed", static_cast<int64_t>(buckets + finished.keys.size())},
                {"buckets_skipped", static_cast<int64_t>(buckets - created)},
                {"records_summarized", static_cast<int64_t>(records)},
                {"summaries_created", static_cast<int64_t>(created)}};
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
