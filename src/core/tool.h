// What a tool family hands the MCP host: tools with their signatures and
// resources with their URI templates. The host binds arguments by the
// signature and passes the bound values to `run`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/signature.h"
#include "core/value.h"

namespace velk {

struct ToolSpec {
  std::string name;
  std::string description;
  Signature signature;
  // The reply text; nullopt when the tool has nothing to return. Errors are
  // thrown as velk::Error and become error results.
  std::function<std::optional<std::string>(const BoundArgs&)> run;
};

struct ResourceSpec {
  std::string uri_template;  // e.g. "memory://{event_id}"
  std::string name;
  std::string description;
  std::string mime_type = "application/json";
  // Called with the template's variables taken from the requested URI.
  std::function<std::string(const Object& params)> read;
};

}  // namespace velk
