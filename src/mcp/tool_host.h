// The MCP methods the host answers, independent of the transport. The tool
// module is loaded on the first method that needs it; after that the tool
// and resource lists never change, so calls may run on any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/tool.h"
#include "core/value.h"
#include "mcp/jsonrpc.h"
#include "mcp/server.h"

namespace velk::mcp {

class ToolHost {
 public:
  explicit ToolHost(ServerHooks hooks) : hooks_(std::move(hooks)) {}

  // The result of one request, as JSON text. Protocol failures are thrown
  // as RpcError; a failing tool is a normal result with "isError": true.
  std::string handle(const std::string& method, const Value& params);

  // Loads the tool module once; later calls return at once. Throws RpcError
  // when loading fails, and the next request tries again.
  void ensure_loaded();

 private:
  Value initialize(const Object& params);
  std::string list_tools(const Object& params);
  Value call_tool(const Object& params);
  Value list_resources(const Object& params);
  Value list_resource_templates(const Object& params);
  Value read_resource(const Object& params);
  const ToolSpec* find_tool(const std::string& name) const;

  ServerHooks hooks_;
  std::mutex load_mutex_;
  bool loaded_ = false;
  // Fixed after loading; ToolSpec addresses must stay put (BoundArgs keeps
  // a pointer to the signature).
  std::vector<ToolSpec> tools_;
  std::vector<ResourceSpec> resources_;
  List tool_listings_;
  std::string tool_list_json_;  // the tools/list result, written on the first request (under load_mutex_)
};

}  // namespace velk::mcp
