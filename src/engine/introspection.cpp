// introspect(tenant): what one tenant's memory holds, counted from the
// catalog alone (no payload is read).
//
// Over the tenant's live records (not deleted): their number, the mean of
// their current importance, how many are at risk (current, neither pinned
// nor a skill, importance fallen below kAtRiskImportance: what a retention
// pass would drop first), the skills among them and how many are pinned,
// the most frequent tags (count descending, then tag), the memory types,
// and the causal shape (records naming parents, roots naming none, and the
// mean number of stored parents of the former).
#include <algorithm>

#include "engine/numbers.h"
#include "engine/record_roles.h"
#include "engine/store.h"

namespace velk {
namespace {

constexpr float kAtRiskImportance = 0.3f;
constexpr size_t kTopTags = 50;

struct TenantCounts {
  uint64_t live = 0, at_risk = 0, skills = 0, pinned_skills = 0;
  uint64_t with_causes = 0, roots = 0, stored_parents = 0;
  double importance_sum = 0.0;
  std::vector<uint64_t> per_tag;
  uint64_t per_type[4] = {0, 0, 0, 0};
};

TenantCounts count_tenant(const Catalog& catalog, const TenantState& t) {
  TenantCounts c;
  c.per_tag.assign(catalog.tag_count(), 0);
  const int64_t skill_tag = catalog.find_tag(kSkillTag);
  for (uint32_t seq : t.docs) {
    const RecordMeta& r = catalog.record(seq);
    if (r.deleted) continue;
    ++c.live;
    c.importance_sum += r.importance;
    bool skill = false;
    for (uint32_t tag : r.tags) {
      ++c.per_tag[tag];
      skill = skill || static_cast<int64_t>(tag) == skill_tag;
    }
    c.skills += skill;
    c.pinned_skills += skill && r.pinned();
    c.at_risk += r.current() && !skill && !r.pinned() && r.importance < kAtRiskImportance;
    ++c.per_type[static_cast<int>(r.mem_type)];
    if (r.names_parents) {
      ++c.with_causes;
      c.stored_parents += r.parents.size();
    } else {
      ++c.roots;
    }
  }
  return c;
}

List tag_frequency(const Catalog& catalog, const std::vector<uint64_t>& per_tag) {
  std::vector<uint32_t> tags;
  for (uint32_t id = 0; id < per_tag.size(); ++id)
    if (per_tag[id] > 0) tags.push_back(id);
  auto before = [&](uint32_t a, uint32_t b) {
    if (per_tag[a] != per_tag[b]) return per_tag[a] > per_tag[b];
    return catalog.tag_name(a) < catalog.tag_name(b);
  };
  size_t shown = std::min(tags.size(), kTopTags);
  std::partial_sort(tags.begin(), tags.begin() + shown, tags.end(), before);
  List out;
  for (size_t i = 0; i < shown; ++i)
    out.emplace_back(Object{{"tag", catalog.tag_name(tags[i])}, {"count", static_cast<int64_t>(per_tag[tags[i]])}});
  return out;
}

}  // namespace

Object Store::introspect(const std::string& tenant) {
  check_open();
  std::shared_lock lock(mu_);
  check_open();
  ++introspections_;
  TenantCounts c;
  const TenantState* t = catalog_.tenant(tenant);
  if (t) c = count_tenant(catalog_, *t);
  Object types;
  for (MemType type : {MemType::Ephemeral, MemType::Session, MemType::LongTerm, MemType::Artifact})
    if (uint64_t n = c.per_type[static_cast<int>(type)]) types.set(mem_type_name(type), static_cast<int64_t>(n));
  Object o;
  o.set("tenant_id", tenant);
  o.set("total_records", static_cast<int64_t>(c.live));
  o.set("avg_importance", c.live ? rounded(c.importance_sum / static_cast<double>(c.live), 4) : 0.0);
  o.set("at_risk_count", static_cast<int64_t>(c.at_risk));
  o.set("skill_stats", Object{{"total_skills", static_cast<int64_t>(c.skills)},
                              {"pinned_skills", static_cast<int64_t>(c.pinned_skills)}});
  o.set("tag_frequency", tag_frequency(catalog_, c.per_tag));
  o.set("type_distribution", std::move(types));
  const double avg_parents =
      c.with_causes ? rounded(static_cast<double>(c.stored_parents) / static_cast<double>(c.with_causes), 4) : 0.0;
  o.set("causal_stats", Object{{"records_with_causes", static_cast<int64_t>(c.with_causes)},
                               {"root_events", static_cast<int64_t>(c.roots)},
                               {"root_count", static_cast<int64_t>(c.roots)},
                               {"avg_causal_parents", avg_parents}});
  return o;
}

}  // namespace velk
