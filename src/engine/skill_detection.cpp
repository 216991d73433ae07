// detect_skills: clusters of alike records in a recent window, offered as
// candidate skills.
//
// The records are the tenant's current ones of the last `hours` hours that
// have a vector and are neither skills nor summaries. Two records are linked
// when the cosine of their vectors reaches the threshold; clusters are the
// connected groups (union-find). Comparing every pair is quadratic, so above
// kExactLimit records only pairs that share a bucket of a random-hyperplane
// hash are compared (tables enough for a pair at the threshold to meet in
// one with probability 1 - kMissRate), each record against at most
// kBucketReach earlier records of a bucket: near-linear cost. A cluster of at
// least min_occurrences records becomes a candidate named after its most
// telling terms, most frequent clusters first.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <unordered_map>

#include "core/errors.h"
#include "core/unicode.h"
#include "engine/key_terms.h"
#include "engine/numbers.h"
#include "engine/payload_text.h"
#include "engine/record_roles.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr size_t kExactLimit = 2048;
constexpr int kBitsPerTable = 8;
constexpr int kMaxTables = 32;
constexpr double kMissRate = 0.02;
constexpr size_t kBucketReach = 64;
constexpr size_t kTermSample = 50;  // records read for a cluster's terms
constexpr size_t kNameTerms = 3, kDescriptionTerms = 6;
constexpr size_t kExampleChars = 150;

class UnionFind {
 public:
  explicit UnionFind(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }
  uint32_t find(uint32_t x) {
    while (parent_[x] != x) x = parent_[x] = parent_[parent_[x]];
    return x;
  }
  void join(uint32_t a, uint32_t b) { parent_[find(a)] = find(b); }

 private:
  std::vector<uint32_t> parent_;
};

struct Link {
  uint32_t a, b;
  float similarity;
};

// Links among the documents `docs` (indexes into it) at `threshold`.
class Linker {
 public:
  Linker(const FlatVectors& vectors, const std::vector<uint32_t>& docs, double threshold)
      : vectors_(vectors), docs_(docs), threshold_(static_cast<float>(threshold)), sets_(docs.size()) {}

  std::vector<Link> run() {
    if (docs_.size() <= kExactLimit)
      exact();
    else
      hashed();
    return std::move(links_);
  }
  uint32_t cluster_of(uint32_t i) { return sets_.find(i); }

 private:
  void compare(uint32_t i, uint32_t j) {
    float sim = vectors_.similarity(docs_[i], docs_[j]);
    if (sim < threshold_) return;
    links_.push_back({i, j, sim});
    sets_.join(i, j);
  }

  void exact() {
    for (uint32_t i = 0; i < docs_.size(); ++i)
      for (uint32_t j = 0; j < i; ++j) compare(i, j);
  }

  // Enough tables that a pair at the threshold shares a bucket in one of
  // them with probability 1 - kMissRate.
  int tables() const {
    double angle = std::acos(std::clamp<double>(threshold_, -1.0, 1.0));
    double same_bucket = std::pow(1.0 - angle / M_PI, kBitsPerTable);
    if (same_bucket >= 1.0) return 1;
    if (same_bucket <= 0.0) return kMaxTables;
    return std::clamp(static_cast<int>(std::ceil(std::log(kMissRate) / std::log(1.0 - same_bucket))), 1, kMaxTables);
  }

  void hashed() {
    const int dim = vectors_.dim(), count = tables();
    std::mt19937 rng(20261214);  // fixed: the same store always gives the same candidates
    std::normal_distribution<float> normal;
    std::vector<float> planes(static_cast<size_t>(count) * kBitsPerTable * dim);
    for (float& x : planes) x = normal(rng);
    std::unordered_map<uint32_t, std::vector<uint32_t>> buckets;
    for (uint32_t i = 0; i < docs_.size(); ++i) {
      const int8_t* v = vectors_.row(docs_[i]);
      for (int table = 0; table < count; ++table) {
        uint32_t key = static_cast<uint32_t>(table) << kBitsPerTable;
        for (int bit = 0; bit < kBitsPerTable; ++bit) {
          const float* plane = &planes[(static_cast<size_t>(table) * kBitsPerTable + bit) * dim];
          float dot = 0.0f;
          for (int d = 0; d < dim; ++d) dot += plane[d] * v[d];
          key |= static_cast<uint32_t>(dot >= 0.0f) << bit;
        }
        std::vector<uint32_t>& bucket = buckets[key];
        for (size_t k = bucket.size(), reached = 0; k-- > 0 && reached < kBucketReach; ++reached)
          if (sets_.find(bucket[k]) != sets_.find(i)) compare(i, bucket[k]);
        bucket.push_back(i);
      }
    }
  }

  const FlatVectors& vectors_;
  const std::vector<uint32_t>& docs_;
  float threshold_;
  UnionFind sets_;
  std::vector<Link> links_;
};

struct Cluster {
  std::vector<uint32_t> members;  // indexes into the window, in write order
  double similarity_sum = 0.0;
  uint64_t links = 0;
};

bool has_tag(const RecordMeta& r, int64_t tag) {
  return tag >= 0 && std::find(r.tags.begin(), r.tags.end(), static_cast<uint32_t>(tag)) != r.tags.end();
}

std::string joined(const std::vector<std::string>& words, size_t count, const char* separator) {
  std::string out;
  for (size_t i = 0; i < std::min(count, words.size()); ++i) out += (i ? separator : "") + words[i];
  return out;
}

}  // namespace

// The window's records and a copy of their vectors, read a slice at a time,
// so that clustering runs without the store lock.
struct Store::SkillWindow {
  std::vector<uint32_t> seqs;
  FlatVectors vectors;
};

Store::SkillWindow Store::skill_window(const std::string& tenant, int64_t since) {
  SkillWindow window{{}, FlatVectors(dim_)};
  uint32_t doc = 0, end = 0;
  {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    if (!t) return window;
    doc = static_cast<uint32_t>(std::lower_bound(t->doc_ts.begin(), t->doc_ts.end(), since) - t->doc_ts.begin());
    end = static_cast<uint32_t>(t->docs.size());
  }
  // Room for the whole window, made without the lock.
  if (doc < end) window.vectors.set(end - doc - 1, 0.0f, nullptr);
  window.seqs.reserve(end - doc);
  while (doc < end) {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(tenant);
    const int64_t skill_tag = catalog_.find_tag(kSkillTag), summary_tag = catalog_.find_tag(kSummaryTag);
    for (LockSlice slice; doc < end && !slice.over(); ++doc) {
      const RecordMeta& r = catalog_.record(t->docs[doc]);
      if (!r.current() || !t->vectors.has(doc) || has_tag(r, skill_tag) || has_tag(r, summary_tag)) continue;
      const std::vector<char> packed = t->vectors.packed(doc);
      float scale = 0.0f;
      std::memcpy(&scale, packed.data(), sizeof scale);
      window.vectors.set(static_cast<uint32_t>(window.seqs.size()), scale,
                         reinterpret_cast<const int8_t*>(packed.data() + sizeof scale));
      window.seqs.push_back(t->docs[doc]);
    }
  }
  return window;
}

List Store::detect_skills(const DetectInput& in) {
  check_open();
  if (!(in.similarity_threshold >= 0.0 && in.similarity_threshold <= 1.0))
    throw ValueError("similarity_threshold must be 0.0-1.0");
  hold_vectors();
  ++skill_detections_;
  List out;
  if (in.hours < 1) return out;
  int64_t window_ms = 0, since = 0;
  if (__builtin_mul_overflow(in.hours, int64_t{3600 * 1000}, &window_ms) ||
      __builtin_sub_overflow(wall_clock_ms(), window_ms, &since))
    since = INT64_MIN;
  const SkillWindow window = skill_window(in.tenant, since);
  std::vector<uint32_t> docs(window.seqs.size());
  std::iota(docs.begin(), docs.end(), 0u);
  Linker linker(window.vectors, docs, in.similarity_threshold);
  std::vector<Link> links = linker.run();
  std::unordered_map<uint32_t, Cluster> clusters;
  for (uint32_t i = 0; i < docs.size(); ++i) clusters[linker.cluster_of(i)].members.push_back(i);
  for (const Link& l : links) {
    Cluster& c = clusters[linker.cluster_of(l.a)];
    c.similarity_sum += l.similarity;
    ++c.links;
  }
  std::vector<const Cluster*> found;
  for (const auto& [root, c] : clusters)
    if (c.members.size() >= static_cast<uint64_t>(std::max<int64_t>(1, in.min_occurrences))) found.push_back(&c);
  // A record alone is as alike to itself as can be.
  auto mean = [](const Cluster* c) { return c->links ? c->similarity_sum / static_cast<double>(c->links) : 1.0; };
  std::sort(found.begin(), found.end(), [&](const Cluster* a, const Cluster* b) {
    if (a->members.size() != b->members.size()) return a->members.size() > b->members.size();
    if (mean(a) != mean(b)) return mean(a) > mean(b);
    return a->members.front() < b->members.front();
  });
  // The candidates, a slice of their records at a time.
  size_t next = 0;
  List ids;
  std::vector<std::string> payloads;
  for (size_t ci = 0; ci < found.size();) {
    std::shared_lock lock = read_slice();
    const TenantState* t = catalog_.tenant(in.tenant);
    ReaderLease db = lease_reader();
    for (LockSlice slice; ci < found.size() && !slice.over();) {
      const Cluster* c = found[ci];
      if (next < c->members.size()) {
        const uint32_t seq = window.seqs[c->members[next++]];
        ids.emplace_back(catalog_.record(seq).event_id);
        if (payloads.size() < kTermSample) payloads.push_back(payload_of(*db, seq));
        continue;
      }
      std::vector<std::string> terms = key_terms(payloads, t->text, kDescriptionTerms);
      const std::string name = terms.empty() ? "recurring-pattern" : joined(terms, kNameTerms, "-");
      std::string description = "Seen " + std::to_string(c->members.size()) + " times in the last " +
                                std::to_string(in.hours) + " hours";
      if (!terms.empty()) description += " (key terms: " + joined(terms, kDescriptionTerms, ", ") + ")";
      description += ". Example: " + cp_slice(payload_headline(payloads.front()), 0, kExampleChars);
      List term_list(terms.begin(), terms.end());
      out.emplace_back(Object{
          {"suggested_name", name},
          {"description", description},
          {"occurrence_count", static_cast<int64_t>(c->members.size())},
          {"avg_similarity", rounded(mean(c), 4)},
          {"event_ids", std::move(ids)},
          {"key_terms", std::move(term_list)},
          {"first_ts", catalog_.record(window.seqs[c->members.front()]).ts_ms},
          {"last_ts", catalog_.record(window.seqs[c->members.back()]).ts_ms},
      });
      ids = List();
      payloads.clear();
      next = 0;
      ++ci;
    }
  }
  return out;
}

}  // namespace velk
