#include "engine/catalog.h"

#include <bit>
#include <functional>

namespace velk {

namespace {

// Old slots moved at each id added: the old table is empty long before the
// new one fills (it takes as many adds again as it holds ids).
constexpr size_t kIdsMovedPerAdd = 64;

}  // namespace

void Catalog::reserve(uint32_t max_seq) {
  if (id_slots_.size() >= size_t{max_seq} * 2) return;
  grow_ids(std::bit_ceil(size_t{max_seq} * 2));
  move_ids(old_slots_.size());
}

uint32_t Catalog::find(const std::string& event_id) const {
  if (id_slots_.empty()) return 0;
  const uint32_t seq = id_slots_[id_position(id_slots_, event_id)];
  return seq != 0 || old_slots_.empty() ? seq : old_slots_[id_position(old_slots_, event_id)];
}

// The slot of `slots` holding the id, or the empty slot where it would go.
size_t Catalog::id_position(const ZeroedArray<uint32_t>& slots, std::string_view event_id) const {
  size_t mask = slots.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(event_id) & mask;; i = (i + 1) & mask) {
    uint32_t seq = slots[i];
    if (seq == 0 || records_[seq].event_id == event_id) return i;
  }
}

void Catalog::index_id(uint32_t seq) {
  move_ids(kIdsMovedPerAdd);
  if ((ids_ + 1) * 2 > id_slots_.size()) grow_ids(std::max<size_t>(1024, id_slots_.size() * 2));
  char buffer[36];
  const std::string_view id = records_[seq].event_id.view(buffer);
  uint32_t& slot = id_slots_[id_position(id_slots_, id)];
  if (slot == 0 && (old_slots_.empty() || old_slots_[id_position(old_slots_, id)] == 0)) ++ids_;
  slot = seq;
}

void Catalog::grow_ids(size_t slots) {
  move_ids(old_slots_.size());
  old_slots_ = std::move(id_slots_);
  id_slots_ = ZeroedArray<uint32_t>(slots);
  moved_ = 0;
}

void Catalog::move_ids(size_t count) {
  if (old_slots_.empty()) return;
  char buffer[36];
  for (const size_t end = std::min(old_slots_.size(), moved_ + count); moved_ < end; ++moved_) {
    const uint32_t seq = old_slots_[moved_];
    if (seq == 0) continue;
    uint32_t& slot = id_slots_[id_position(id_slots_, records_[seq].event_id.view(buffer))];
    if (slot == 0) slot = seq;  // one taken holds a record indexed later under the same id
  }
  if (moved_ == old_slots_.size()) {
    old_slots_ = ZeroedArray<uint32_t>();
    moved_ = 0;
  }
}

TenantState* Catalog::tenant(const std::string& name) {
  auto it = by_tenant_name_.find(name);
  return it == by_tenant_name_.end() ? nullptr : tenants_[it->second].get();
}

const TenantState* Catalog::tenant(const std::string& name) const {
  auto it = by_tenant_name_.find(name);
  return it == by_tenant_name_.end() ? nullptr : tenants_[it->second].get();
}

TenantState& Catalog::add_tenant(const std::string& name, uint32_t index, int dim) {
  if (index >= tenants_.size()) tenants_.resize(index + 1);
  tenants_[index] = std::make_unique<TenantState>(name, index, dim);
  by_tenant_name_[name] = index;
  return *tenants_[index];
}

int64_t Catalog::find_tag(const std::string& tag) const {
  auto it = tag_ids_.find(tag);
  return it == tag_ids_.end() ? -1 : static_cast<int64_t>(it->second);
}

uint32_t Catalog::intern_tag(const std::string& tag) {
  auto [it, added] = tag_ids_.emplace(tag, static_cast<uint32_t>(tag_names_.size()));
  if (added) tag_names_.push_back(tag);
  return it->second;
}

void Catalog::link_parent(uint32_t seq, RecordMeta& meta, const std::string& parent) {
  const uint32_t p = find(parent);
  if (p == 0) {
    waiting_children_[parent].push_back(seq);
  } else if (p != seq && records_[p].tenant == meta.tenant) {
    meta.parents.push_back(p);
    records_[p].children.push_back(seq);
  }
}

void Catalog::add(uint32_t seq, RecordMeta meta, const std::vector<std::string>& caused_by,
                  const ParentLookup* found) {
  records_.grow_to(size_t{seq} + 1);
  meta.names_parents = !caused_by.empty();
  // Links stay inside a tenant: a parent of another tenant is kept in the
  // record's caused_by but never wired, so no causal walk (revocation,
  // proximity, replay) crosses into another tenant's memories.
  if (found && found->tenant == meta.tenant) {
    meta.parents = IdList(found->linked);
    for (uint32_t p : found->linked) records_[p].children.push_back(seq);
    for (uint32_t i : found->unknown) link_parent(seq, meta, caused_by[i]);
  } else {
    for (const std::string& parent : caused_by) link_parent(seq, meta, parent);
  }
  // Most stores have no child waiting: no id text to make then.
  auto waiting = waiting_children_.empty() ? waiting_children_.end() : waiting_children_.find(meta.event_id.str());
  if (waiting != waiting_children_.end()) {
    for (uint32_t child : waiting->second) {
      if (records_[child].tenant != meta.tenant) continue;
      meta.children.push_back(child);
      records_[child].parents.push_back(seq);
    }
    waiting_children_.erase(waiting);
  }
  TenantState& t = *tenants_[meta.tenant];
  if (t.doc_flags.size() <= meta.doc) t.doc_flags.resize(meta.doc + 1, 0);
  t.doc_flags[meta.doc] = meta.current() ? 0 : kHidden;
  if (!meta.deleted) {
    ++t.live;
    if (!meta.names_parents) ++t.live_roots;
  }
  records_[seq] = std::move(meta);
  index_id(seq);
}

void Catalog::mark_deleted(uint32_t seq, int64_t at_ms, bool revoked) {
  RecordMeta& r = records_[seq];
  if (r.deleted) {
    r.revoked = r.revoked || revoked;
    return;
  }
  r.deleted = true;
  r.revoked = revoked;
  r.deleted_at_ms = at_ms;
  TenantState& t = *tenants_[r.tenant];
  t.doc_flags[r.doc] |= kHidden;
  --t.live;
  if (!r.names_parents) --t.live_roots;
  if (t.graph) t.graph->remove(seq);
}

void Catalog::mark_superseded(uint32_t seq, int64_t at_ms, uint32_t by) {
  RecordMeta& r = records_[seq];
  r.superseded_at_ms = at_ms;
  r.superseded_by = by;
  tenants_[r.tenant]->doc_flags[r.doc] |= kHidden;
}

void Catalog::clear_superseded(uint32_t seq) {
  RecordMeta& r = records_[seq];
  r.superseded_at_ms = 0;
  r.superseded_by = 0;
  if (!r.deleted) tenants_[r.tenant]->doc_flags[r.doc] &= static_cast<uint8_t>(~kHidden);
}

}  // namespace velk
