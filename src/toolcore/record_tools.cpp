// Tools on one memory named by its id, and the memory resource. Tenant
// isolation happens here: every action first looks the id up within the
// caller's tenant, because the engine's write operations take ids only.
#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "toolcore/families.h"
#include "toolcore/frame.h"
#include "toolcore/tool_args.h"

namespace velk {
namespace {

std::string not_found(const std::string& event_id) { return "Memory " + event_id + " not found."; }

// The record, or null when the tenant has no such (live) memory.
Value lookup(StoreHandle& db, const std::string& event_id, const std::string& tenant) {
  return db.call("get_scoped", {event_id, tenant});
}

std::string render_record(const Value& record) { return to_json_indented(record, 2); }

// The frame shared by the four tools: meta {"tenant": ...}.
std::optional<std::string> framed(Runtime& rt, const char* tool, const BoundArgs& a,
                                  const std::function<std::string(StoreHandle&, const std::string&)>& body) {
  const std::string tenant = rt.tenant_for(a["tenant_id"]);
  return run_framed(rt, ToolFrame{tool, a["api_key"], tenant_meta(rt, a["tenant_id"])},
                    [&](ToolCall& call) -> std::optional<std::string> { return body(call.db, tenant); });
}

std::optional<std::string> get_memory(Runtime& rt, const BoundArgs& a) {
  const std::string& id = a["event_id"].as_str();
  return framed(rt, "get_memory", a, [&](StoreHandle& db, const std::string& tenant) {
    Value record = lookup(db, id, tenant);
    return record.is_null() ? not_found(id) : render_record(record);
  });
}

std::optional<std::string> forget(Runtime& rt, const BoundArgs& a) {
  const std::string& id = a["event_id"].as_str();
  return framed(rt, "forget", a, [&](StoreHandle& db, const std::string& tenant) {
    if (lookup(db, id, tenant).is_null()) return not_found(id);
    Value ts = db.call("soft_delete", {id});
    return "Memory " + id + " soft-deleted at ts=" + str(ts);
  });
}

std::optional<std::string> supersede(Runtime& rt, const BoundArgs& a) {
  const std::string& old_id = a["old_event_id"].as_str();
  const std::string& by_id = a["by_event_id"].as_str();
  return framed(rt, "supersede", a, [&](StoreHandle& db, const std::string& tenant) {
    if (lookup(db, old_id, tenant).is_null()) return not_found(old_id);
    if (lookup(db, by_id, tenant).is_null()) return not_found(by_id);
    Value ts = db.call("supersede", {old_id, by_id});
    return "Memory " + old_id + " superseded by " + by_id + " at ts=" + str(ts);
  });
}

std::optional<std::string> revoke(Runtime& rt, const BoundArgs& a) {
  const std::string& id = a["event_id"].as_str();
  return framed(rt, "revoke", a, [&](StoreHandle& db, const std::string& tenant) {
    if (lookup(db, id, tenant).is_null()) return not_found(id);
    Value certificate = db.call("revoke", {id});
    return to_json(Object{{"revocation_certificate", certificate}});
  });
}

// No frame: no key check and no record, so resource reads never reach the
// usage log.
// A resource read cannot carry a key, so with a key set it is refused like
// a tool call without one; it is still not recorded.
std::string memory_resource(Runtime& rt, const Object& params) {
  rt.check_auth(Value());
  const Value* id = params.find("event_id");
  if (!id || !id->is_str()) throw TypeError("memory_resource() argument 'event_id' must be str");
  Value record = lookup(*rt.get_db(), id->as_str(), rt.default_tenant());
  return record.is_null() ? not_found(id->as_str()) : render_record(record);
}

Signature signature(const char* name, std::vector<Param> ids) {
  ids.push_back(args::tenant_id());
  ids.push_back(args::api_key());
  return Signature{name, std::move(ids)};
}

}  // namespace

std::vector<ToolSpec> record_tools(Runtime& rt) {
  using args::text;
  auto id = [] { return text("event_id", "Event id of the memory"); };
  return {
      {"get_memory",
       "Retrieve one memory by its event id. Tenant-isolated: a memory of another tenant is never "
       "returned. tenant_id defaults to the server's configured tenant.",
       signature("get_memory", {id()}), [&rt](const BoundArgs& a) { return get_memory(rt, a); }},
      {"forget",
       "Soft-delete a memory of the caller's tenant. tenant_id defaults to the server's configured "
       "tenant.",
       signature("forget", {id()}), [&rt](const BoundArgs& a) { return forget(rt, a); }},
      {"supersede",
       "Mark the memory old_event_id as replaced by the newer memory by_event_id, both of the "
       "caller's tenant. tenant_id defaults to the server's configured tenant.",
       signature("supersede", {text("old_event_id", "Event id of the memory being replaced"),
                               text("by_event_id", "Event id of the newer memory")}),
       [&rt](const BoundArgs& a) { return supersede(rt, a); }},
      {"revoke",
       "Revoke a belief and its direct derivations; returns the revocation certificate as JSON. "
       "tenant_id defaults to the server's configured tenant.",
       signature("revoke", {id()}), [&rt](const BoundArgs& a) { return revoke(rt, a); }},
  };
}

std::vector<ResourceSpec> record_resources(Runtime& rt) {
  ResourceSpec resource;
  resource.uri_template = "memory://{event_id}";
  resource.name = "memory_resource";
  resource.description =
      "A memory of the server's default tenant as JSON; tenant-scoped and honouring deletion like "
      "get_memory.";
  resource.read = [&rt](const Object& params) { return memory_resource(rt, params); };
  return {resource};
}

}  // namespace velk
