// get_memory, forget, supersede, revoke and the memory resource.
#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using RecordTools = ToolTest;

// A sample record whose payload is JSON text held as a string, with a non-ASCII tag and empty list
// and object fields.
const Value kRecord = Object{{"event_id", "e1"},
                             {"payload", R"({"content": "caf\u00e9"})"},
                             {"tags", List{"x", "\u00fc"}},
                             {"caused_by", List{}},
                             {"importance", 0.5},
                             {"ts", 1700000000000},
                             {"meta", Object{}}};

const char kRendered[] =
    "{\n"
    "  \"event_id\": \"e1\",\n"
    "  \"payload\": \"{\\\"content\\\": \\\"caf\\\\u00e9\\\"}\",\n"
    "  \"tags\": [\n"
    "    \"x\",\n"
    "    \"\\u00fc\"\n"
    "  ],\n"
    "  \"caused_by\": [],\n"
    "  \"importance\": 0.5,\n"
    "  \"ts\": 1700000000000,\n"
    "  \"meta\": {}\n"
    "}";

// get_scoped receives event_id and tenant positionally and no keywords, and the tenant is recorded
// as meta.
TEST_F(RecordTools, GetMemoryRendersTheRecordIndented) {
  store->answer("get_scoped", kRecord);
  EXPECT_EQ(text("get_memory", {{"event_id", "e1"}}), kRendered);
  const StoreCall& c = last_store_call();
  EXPECT_EQ(to_json(c.args), R"(["e1", "acme"])");
  EXPECT_TRUE(c.kwargs.empty());
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme"})");
  EXPECT_TRUE(only_record().ok);
}

// A lookup that finds nothing gives a normal reply and a successful record. An empty event_id is
// still looked up.
TEST_F(RecordTools, NotFoundRepliesAreSuccessfulCalls) {
  EXPECT_EQ(text("get_memory", {{"event_id", "nope"}, {"tenant_id", "t9"}}), "Memory nope not found.");
  EXPECT_EQ(text("get_memory", {{"event_id", ""}}), "Memory  not found.");
  ASSERT_EQ(collector->calls.size(), 2u);
  EXPECT_TRUE(collector->calls[0].ok);
  EXPECT_EQ(to_json(collector->calls[0].meta), R"({"tenant": "t9"})");
  EXPECT_EQ(to_json(store->calls[0].args), R"(["nope", "t9"])");
}

// For each tool, an empty tenant_id resolves to acme. The first lookup is always (id, acme); for
// supersede that is the old id.
TEST_F(RecordTools, EmptyTenantMeansTheDefaultTenant) {
  const struct {
    const char* tool;
    Object kwargs;
  } cases[] = {
      {"get_memory", {{"event_id", "e"}}},
      {"forget", {{"event_id", "e"}}},
      {"supersede", {{"old_event_id", "e"}, {"by_event_id", "f"}}},
      {"revoke", {{"event_id", "e"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // Both call lists are cleared each pass so that only_record and last_store_call see only this
    // tool.
    store->calls.clear();
    collector->calls.clear();
    Object kwargs = c.kwargs;
    kwargs.set("tenant_id", "");
    EXPECT_EQ(text(c.tool, kwargs), "Memory e not found.");
    EXPECT_EQ(to_json(last_store_call().args), R"(["e", "acme"])");
    EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "acme"})");
  }
}

// Only a null reply means missing; an empty object counts as a found record and renders as "{}".
TEST_F(RecordTools, EmptyRecordCountsAsFound) {
  store->answer("get_scoped", Object{});
  EXPECT_EQ(text("get_memory", {{"event_id", "e"}}), "{}");
}

// forget looks the record up under the tenant first. soft_delete then gets only the event id, and
// its reply is the deletion timestamp.
TEST_F(RecordTools, ForgetDeletesOnlyWhatTheTenantOwns) {
  store->answer("get_scoped", kRecord);
  store->answer("soft_delete", 1700000000123);
  EXPECT_EQ(text("forget", {{"event_id", "e1"}}), "Memory e1 soft-deleted at ts=1700000000123");
  EXPECT_EQ(store->ops(), (std::vector<std::string>{"get_scoped", "soft_delete"}));
  EXPECT_EQ(to_json(last_store_call().args), R"(["e1"])");

  store->calls.clear();
  store->answer("get_scoped", Value());
  // When the lookup fails, no soft_delete is issued.
  EXPECT_EQ(text("forget", {{"event_id", "e1"}}), "Memory e1 not found.");
  EXPECT_EQ(store->ops(), std::vector<std::string>{"get_scoped"});
}

// Both ids are looked up in order, and the first missing one ends the call with its own not-found
// reply.
TEST_F(RecordTools, SupersedeLooksUpBothIds) {
  struct Case {
    const char* name;
    std::vector<Value> lookups;
    std::string reply;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"old missing", {Value()}, "Memory old not found.", {"get_scoped"}},
      {"new missing", {kRecord, Value()}, "Memory new not found.", {"get_scoped", "get_scoped"}},
      {"both found", {kRecord, kRecord}, "Memory old superseded by new at ts=99",
       {"get_scoped", "get_scoped", "supersede"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and runtime for each case keep queued answers from leaking into the next case.
    store = std::make_shared<FakeStore>();
    fresh_runtime();
    for (const Value& v : c.lookups) store->answer("get_scoped", v);
    store->answer("supersede", 99);
    EXPECT_EQ(text("supersede", {{"old_event_id", "old"}, {"by_event_id", "new"}}), c.reply);
    EXPECT_EQ(store->ops(), c.ops);
  }
  // supersede itself gets only (old, new), without the tenant.
  EXPECT_EQ(to_json(last_store_call().args), R"(["old", "new"])");
}

// Nothing stops an event from superseding itself; the same id is passed twice.
TEST_F(RecordTools, SupersedeWithTheSameIdTwice) {
  store->answer("get_scoped", kRecord);
  store->answer("supersede", 5);
  EXPECT_EQ(text("supersede", {{"old_event_id", "e"}, {"by_event_id", "e"}}), "Memory e superseded by e at ts=5");
  EXPECT_EQ(to_json(last_store_call().args), R"(["e", "e"])");
}

// Whatever kind of value the engine returns is wrapped under revocation_certificate, whether it is
// an object or a plain string.
TEST_F(RecordTools, RevokeWrapsTheCertificate) {
  store->answer("get_scoped", kRecord);
  store->answer("revoke", Object{{"closure", List{"e1", "e2"}}, {"digest", "\u00e9"}, {"residual", 0}});
  EXPECT_EQ(text("revoke", {{"event_id", "e1"}}),
            R"({"revocation_certificate": {"closure": ["e1", "e2"], "digest": "\u00e9", "residual": 0}})");
  store->answer("revoke", "cert-text");
  EXPECT_EQ(text("revoke", {{"event_id", "e1"}}), R"({"revocation_certificate": "cert-text"})");
}

// An event not found under the caller's tenant is reported missing, and revoke is never called.
TEST_F(RecordTools, RevokeOfAnotherTenantsMemoryNeverRevokes) {
  store->answer("get_scoped", Value());
  EXPECT_EQ(text("revoke", {{"event_id", "e1"}, {"tenant_id", "other"}}), "Memory e1 not found.");
  EXPECT_EQ(store->ops(), std::vector<std::string>{"get_scoped"});
}

// Keys are compared case-sensitively, so "K" is refused. The tenant meta is set before the key
// check, so the failed record still carries it.
TEST_F(RecordTools, RefusedKeyMakesNoEngineCallAndIsRecorded) {
  env["VELK_API_KEY"] = "k";
  for (const char* tool : {"get_memory", "forget", "revoke"}) {
    SCOPED_TRACE(tool);
    collector->calls.clear();
    EXPECT_THROW(call(tool, {{"event_id", "e1"}, {"api_key", "K"}}), Error);
    const RecordedCall& r = only_record();
    EXPECT_EQ(r.tool, tool);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(to_json(r.meta), R"({"tenant": "acme"})");
  }
  EXPECT_TRUE(store->calls.empty());
}

// The single resource reads with the default tenant and renders the record exactly as get_memory
// does. Its reads are never recorded by the collector.
TEST_F(RecordTools, ResourceUsesTheDefaultTenantWithoutRecord) {
  std::vector<ResourceSpec> resources = record_resources(rt());
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].uri_template, "memory://{event_id}");
  EXPECT_EQ(resources[0].name, "memory_resource");
  EXPECT_EQ(resources[0].mime_type, "application/json");

  store->answer("get_scoped", kRecord);
  EXPECT_EQ(resources[0].read(Object{{"event_id", "e1"}}), kRendered);
  EXPECT_EQ(to_json(last_store_call().args), R"(["e1", "acme"])");
  store->answer("get_scoped", Value());
  EXPECT_EQ(resources[0].read(Object{{"event_id", "e2"}}), "Memory e2 not found.");
  EXPECT_TRUE(collector->calls.empty());
}

// A resource read carries no key, so while VELK_API_KEY is set every read is refused with the auth
// ValueError. Neither the store nor the collector is touched.
TEST_F(RecordTools, ResourceIsRefusedWhileAKeyIsSet) {
  env["VELK_API_KEY"] = "k";
  std::vector<ResourceSpec> resources = record_resources(rt());
  store->answer("get_scoped", kRecord);
  try {
    resources[0].read(Object{{"event_id", "e1"}});
    FAIL() << "a resource read passed without a key";
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "ValueError");
    EXPECT_EQ(e.message(), kAuthMessage);
  }
  EXPECT_TRUE(store->calls.empty());
  EXPECT_TRUE(collector->calls.empty());
}

}  // namespace
}  // namespace velk::testing
