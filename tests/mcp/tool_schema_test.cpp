/*
 * Checks how tool signatures become JSON Schema. input_schema builds an object schema with one
 * property per parameter and a required list, and tool_listing wraps that schema with the tool's
 * name and description. Expectations are exact serialized strings, so key order is checked too.
 */
#include "mcp/tool_schema.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace velk::mcp {
namespace {

// A tool without parameters still carries an empty properties object and an empty required array.
TEST(InputSchema, EmptySignatureHasObjectPropertiesAndEmptyRequired) {
  EXPECT_EQ(to_json(input_schema(Signature{"stats", {}})),
            R"({"type": "object", "properties": {}, "required": []})");
}

// Each type maps to one JSON Schema type; a list's items are left unconstrained and Any gets no
// type at all. A default and a non-empty description add keys in that order. A nullable parameter
// wraps its schema in anyOf with null, except Any, which only gains the default.
TEST(InputSchema, MapsEachParameterKind) {
  struct Case {
    Param param;
    const char* schema;
  };
  const Case cases[] = {
      {{"a", ParamType::Str, false, std::nullopt, ""}, R"({"type": "string"})"},
      {{"a", ParamType::Int, false, std::nullopt, ""}, R"({"type": "integer"})"},
      {{"a", ParamType::Float, false, std::nullopt, ""}, R"({"type": "number"})"},
      {{"a", ParamType::Bool, false, std::nullopt, ""}, R"({"type": "boolean"})"},
      {{"a", ParamType::List, false, std::nullopt, ""}, R"({"type": "array", "items": {}})"},
      {{"a", ParamType::Object, false, std::nullopt, ""}, R"({"type": "object"})"},
      {{"a", ParamType::Any, false, std::nullopt, ""}, R"({})"},
      {{"a", ParamType::Int, false, Value(2000), ""}, R"({"type": "integer", "default": 2000})"},
      {{"a", ParamType::Float, false, Value(0.5), "Weight"},
       R"({"type": "number", "default": 0.5, "description": "Weight"})"},
      {{"a", ParamType::Str, true, Value(), ""},
       R"({"anyOf": [{"type": "string"}, {"type": "null"}], "default": null})"},
      {{"a", ParamType::List, true, Value(), ""},
       R"({"anyOf": [{"type": "array", "items": {}}, {"type": "null"}], "default": null})"},
      {{"a", ParamType::Str, true, Value("text"), ""},
       R"({"anyOf": [{"type": "string"}, {"type": "null"}], "default": "text"})"},
      {{"a", ParamType::Any, true, Value(), ""}, R"({"default": null})"},
  };
  for (const auto& c : cases) {
    Value schema = input_schema(Signature{"f", {c.param}});
    EXPECT_EQ(to_json(*schema.get("properties")->get("a")), c.schema);
  }
}

// Only parameters without a default are required, and nullable ones carry a null default. Both the
// required list and the properties keep signature order, so tags is required though it follows
// defaulted parameters. The callable is left null because only the listing is built.
TEST(ToolListing, ListsRequiredParametersInSignatureOrder) {
  ToolSpec tool{"recall", "Ranked memories.",
                Signature{"recall",
                          {{"query", ParamType::Str, false, std::nullopt, ""},
                           {"tenant_id", ParamType::Str, true, Value(), ""},
                           {"top_k", ParamType::Int, false, Value(10), ""},
                           {"tags", ParamType::List, false, std::nullopt, ""}}},
                nullptr};
  Value listing = tool_listing(tool);
  EXPECT_EQ(to_json(*listing.get("name")), "\"recall\"");
  EXPECT_EQ(to_json(*listing.get("description")), "\"Ranked memories.\"");
  const Value& schema = *listing.get("inputSchema");
  EXPECT_EQ(to_json(*schema.get("required")), R"(["query", "tags"])");
  std::string keys;
  for (const auto& [name, _] : schema.get("properties")->as_object()) keys += name + " ";
  EXPECT_EQ(keys, "query tenant_id top_k tags ");
}

}  // namespace
}  // namespace velk::mcp
