// How a tool is listed to MCP clients: its JSON Schema is generated from the
// signature the host binds arguments by, so the two can never disagree.
#pragma once

#include "core/signature.h"
#include "core/tool.h"
#include "core/value.h"

namespace velk::mcp {

// {"type": "object", "properties": {...}, "required": [...]}; `properties`
// is an object and `required` an array even when the tool takes nothing.
Value input_schema(const Signature& sig);

// One element of the tools/list reply: name, description, inputSchema.
Value tool_listing(const ToolSpec& tool);

}  // namespace velk::mcp
