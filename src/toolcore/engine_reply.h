// Reading the engine's answers in tools.
#pragma once

#include <optional>
#include <string>

#include "core/errors.h"
#include "core/value.h"

namespace velk {

// The engine's reply: a text, or nothing when the engine returned none.
inline std::optional<std::string> engine_text(const char* tool, const Value& reply) {
  if (reply.is_null()) return std::nullopt;
  if (!reply.is_str())
    throw TypeError(std::string(tool) + " expected a text reply from the engine, got " + reply.type_name());
  return reply.as_str();
}

}  // namespace velk
