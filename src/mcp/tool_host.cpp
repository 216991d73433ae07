/*
 * Answers the host's JSON-RPC methods once the reading side has sorted them. handle() routes by
 * method name, loads the tools through ensure_loaded() before any routed method runs, and turns
 * each handler's Value into JSON text. Protocol failures leave as a thrown RpcError, while a
 * failing tool comes back as a normal result marked isError. load_mutex_ guards both the one-time
 * load and the cached tools/list text.
 */
#include "mcp/tool_host.h"

#include <array>
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "mcp/tool_schema.h"
#include "mcp/uri_template.h"

namespace velk::mcp {
namespace {

// initialize echoes the client's version only when it appears in this list.
constexpr std::array kProtocolVersions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
constexpr const char* kLatestProtocol = "2025-11-25";

RpcError invalid_params(const std::string& why) { return {kInvalidParams, "Invalid params: " + why, std::nullopt}; }

// Absent params count as an empty object, so methods that take no arguments accept a request
// without params; any other non-object is invalid.
const Object& params_object(const Value& params) {
  static const Object empty;
  if (params.is_null()) return empty;
  if (!params.is_object()) throw invalid_params("params must be an object");
  return params.as_object();
}

std::string required_text(const Object& params, const char* key) {
  const Value* v = params.find(key);
  if (!v || !v->is_str()) throw invalid_params(std::string(key) + " must be a string");
  return v->as_str();
}

// The single-text-block result shape that tool results and tool errors share.
Value text_result(std::string text, bool is_error) {
  return Object{{"content", List{Value(Object{{"type", "text"}, {"text", std::move(text)}})}}, {"isError", is_error}};
}

Value tool_error(const std::string& tool, const std::string& message) {
  return text_result("Error executing tool " + tool + ": " + message, true);
}

RpcError resource_not_found(const std::string& uri) {
  return {kResourceNotFound, "Resource not found", Value(Object{{"uri", uri}})};
}

}  // namespace

// loaded_ is set only after every step has succeeded, so a failed load is tried again by the next
// request that needs the tools.
void ToolHost::ensure_loaded() {
  std::lock_guard<std::mutex> lock(load_mutex_);
  if (loaded_) return;
  try {
    if (hooks_.load) hooks_.load();
    tools_ = hooks_.tools ? hooks_.tools() : std::vector<ToolSpec>{};
    resources_ = hooks_.resources ? hooks_.resources() : std::vector<ResourceSpec>{};
    // A retried load starts from an empty list, not from the listings a failed attempt may have
    // left.
    tool_listings_.clear();
    for (const ToolSpec& t : tools_) tool_listings_.push_back(tool_listing(t));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[velk-mcp-server] failed to load the tools: %s\n", e.what());
    throw RpcError{kInternalError, std::string("Internal error: failed to load the tools: ") + e.what(), std::nullopt};
  }
  loaded_ = true;
}

std::string ToolHost::handle(const std::string& method, const Value& params) {
  // ping needs neither params nor the tools, so it never triggers the load.
  if (method == "ping") return "{}";
  using Handler = Value (ToolHost::*)(const Object&);
  static const std::pair<std::string_view, Handler> kRoutes[] = {
      {"initialize", &ToolHost::initialize},
      {"tools/call", &ToolHost::call_tool},
      {"resources/list", &ToolHost::list_resources},
      {"resources/templates/list", &ToolHost::list_resource_templates},
      {"resources/read", &ToolHost::read_resource},
  };
  if (method == "tools/list") {  // its text never changes once loaded: written once, then kept
    // Params are checked before loading, so a malformed request fails without loading the tools.
    const Object& p = params_object(params);
    ensure_loaded();
    return list_tools(p);
  }
  for (const auto& [name, handler] : kRoutes) {
    if (method != name) continue;
    const Object& p = params_object(params);
    ensure_loaded();
    return to_json((this->*handler)(p));
  }
  // Any name not routed above is answered with -32601.
  throw RpcError{kMethodNotFound, "Method not found", std::nullopt};
}

Value ToolHost::initialize(const Object& params) {
  // Never refuse a client for its version: answer the newest one we speak.
  std::string version = kLatestProtocol;
  // Example: "2025-03-26" is echoed back, while "1999-01-01" or a non-string value gets
  // "2025-11-25".
  if (const Value* asked = params.find("protocolVersion"); asked && asked->is_str()) {
    for (const char* v : kProtocolVersions)
      if (asked->as_str() == v) version = v;
  }
  Object result{
      {"protocolVersion", version},
      {"capabilities", Object{{"tools", Object{{"listChanged", false}}},
                              {"resources", Object{{"subscribe", false}, {"listChanged", false}}}}},
      {"serverInfo", Object{{"name", hooks_.name}, {"version", hooks_.version}}},
  };
  // An empty instructions string leaves the member out entirely.
  if (!hooks_.instructions.empty()) result.set("instructions", hooks_.instructions);
  return result;
}

std::string ToolHost::list_tools(const Object& params) {
  // Everything fits in one page, so no cursor we could be handed is valid.
  if (const Value* cursor = params.find("cursor"); cursor && !cursor->is_null())
    throw invalid_params("unknown cursor");
  std::lock_guard<std::mutex> lock(load_mutex_);
  // An empty string marks the cache as not built yet; the lock makes concurrent callers build it
  // only once, and ensure_loaded has already released it.
  if (tool_list_json_.empty()) tool_list_json_ = to_json(Object{{"tools", tool_listings_}});
  return tool_list_json_;
}

const ToolSpec* ToolHost::find_tool(const std::string& name) const {
  for (const ToolSpec& t : tools_)
    if (t.name == name) return &t;
  return nullptr;
}

Value ToolHost::call_tool(const Object& params) {
  std::string name = required_text(params, "name");
  static const Value no_arguments = Object{};
  // A missing or null arguments member is treated as an empty object.
  const Value* arguments = params.find("arguments");
  if (!arguments || arguments->is_null()) arguments = &no_arguments;
  if (!arguments->is_object()) throw invalid_params("arguments must be an object");

  const ToolSpec* tool = find_tool(name);
  // An unknown tool is reported as a tool result with isError, not as a JSON-RPC error.
  if (!tool) return text_result("Unknown tool: " + name, true);
  // A tool's failure is the client's to read, never the end of the server.
  try {
    std::optional<std::string> reply = tool->run(bind(tool->signature, {}, arguments->as_object()));
    // A tool that returns nothing yields an empty content list.
    if (!reply) return Object{{"content", List{}}, {"isError", false}};
    return text_result(std::move(*reply), false);
  } catch (const std::exception& e) {
    return tool_error(name, e.what());
  } catch (...) {
    return tool_error(name, "unknown error");
  }
}

// Resources are offered only through their templates, so the concrete list is always empty.
Value ToolHost::list_resources(const Object&) { return Object{{"resources", List{}}}; }

Value ToolHost::list_resource_templates(const Object&) {
  List templates;
  for (const ResourceSpec& r : resources_) {
    templates.push_back(Object{{"uriTemplate", r.uri_template},
                               {"name", r.name},
                               {"description", r.description},
                               {"mimeType", r.mime_type}});
  }
  return Object{{"resourceTemplates", std::move(templates)}};
}

Value ToolHost::read_resource(const Object& params) {
  std::string uri = required_text(params, "uri");
  for (const ResourceSpec& r : resources_) {
    // Templates are tried in order, and the first one that matches the URI answers it.
    std::optional<Object> vars = match_uri_template(r.uri_template, uri);
    if (!vars) continue;
    std::string text;
    try {
      text = r.read(*vars);
    } catch (const Error& e) {
      // These two error names are answered as not found (-32002) with the uri as data; any other
      // failure becomes -32603.
      if (e.name() == "KeyError" || e.name() == "ResourceNotFound") throw resource_not_found(uri);
      throw RpcError{kInternalError, "Error reading resource " + uri + ": " + e.message(), std::nullopt};
    } catch (const std::exception& e) {
      throw RpcError{kInternalError, "Error reading resource " + uri + ": " + e.what(), std::nullopt};
    }
    List contents{Value(Object{{"uri", uri}, {"mimeType", r.mime_type}, {"text", std::move(text)}})};
    return Object{{"contents", std::move(contents)}};
  }
  // No template matched the URI.
  throw resource_not_found(uri);
}

}  // namespace velk::mcp
