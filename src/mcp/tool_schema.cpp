/*
 * Builds each tool's listing and input schema from its Signature. input_schema walks the
 * parameters in order, putting each one's schema under its name and adding required ones to the
 * required list. A parameter's schema starts from its type, is widened to also allow null when
 * nullable, and then gains its default and description.
 */
#include "mcp/tool_schema.h"

namespace velk::mcp {
namespace {

// The schema of one value of the parameter's type; Any accepts everything.
Object type_schema(ParamType type) {
  switch (type) {
    case ParamType::Str: return Object{{"type", "string"}};
    case ParamType::Int: return Object{{"type", "integer"}};
    case ParamType::Float: return Object{{"type", "number"}};
    case ParamType::Bool: return Object{{"type", "boolean"}};
    case ParamType::List: return Object{{"type", "array"}, {"items", Object{}}};
    case ParamType::Object: return Object{{"type", "object"}};
    case ParamType::Any: return Object{};
  }
  return Object{};
}

Object param_schema(const Param& p) {
  Object schema = type_schema(p.type);
  // Any already accepts null, so it is never wrapped; for the others the default and description
  // are set on the outer anyOf object.
  if (p.nullable && p.type != ParamType::Any)
    schema = Object{{"anyOf", List{Value(std::move(schema)), Value(Object{{"type", "null"}})}}};
  if (p.default_value) schema.set("default", *p.default_value);
  if (!p.description.empty()) schema.set("description", p.description);
  return schema;
}

}  // namespace

Value input_schema(const Signature& sig) {
  Object properties;
  List required;
  for (const Param& p : sig.params) {
    properties.set(p.name, param_schema(p));
    if (p.required()) required.push_back(p.name);
  }
  return Object{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

Value tool_listing(const ToolSpec& tool) {
  return Object{{"name", tool.name}, {"description", tool.description}, {"inputSchema", input_schema(tool.signature)}};
}

}  // namespace velk::mcp
