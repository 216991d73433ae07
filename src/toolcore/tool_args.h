// Shorthands for the parameter lists of tool signatures. The host binds a
// call's arguments by these before the tool runs, so a value of the wrong
// type never reaches a frame and is never recorded.
#pragma once

#include <string>

#include "core/signature.h"

namespace velk::args {

// Text, required; null is refused.
inline Param text(std::string name, std::string description) {
  return Param{std::move(name), ParamType::Str, false, std::nullopt, std::move(description)};
}
// Text with a default; null is refused.
inline Param text(std::string name, std::string fallback, std::string description) {
  return Param{std::move(name), ParamType::Str, false, Value(std::move(fallback)), std::move(description)};
}
// Text or null, null when absent.
inline Param optional_text(std::string name, std::string description) {
  return Param{std::move(name), ParamType::Str, true, Value(), std::move(description)};
}
inline Param integer(std::string name, int64_t fallback, std::string description) {
  return Param{std::move(name), ParamType::Int, false, Value(fallback), std::move(description)};
}
inline Param optional_integer(std::string name, std::string description) {
  return Param{std::move(name), ParamType::Int, true, Value(), std::move(description)};
}
inline Param number(std::string name, double fallback, std::string description) {
  return Param{std::move(name), ParamType::Float, false, Value(fallback), std::move(description)};
}
inline Param optional_number(std::string name, std::string description) {
  return Param{std::move(name), ParamType::Float, true, Value(), std::move(description)};
}
// Any value, taken by its truth value.
inline Param flag(std::string name, bool fallback, std::string description) {
  return Param{std::move(name), ParamType::Bool, false, Value(fallback), std::move(description)};
}
inline Param list(std::string name, std::string description) {
  return Param{std::move(name), ParamType::List, false, std::nullopt, std::move(description)};
}
inline Param optional_list(std::string name, std::string description) {
  return Param{std::move(name), ParamType::List, true, Value(), std::move(description)};
}

inline Param tenant_id() {
  return optional_text("tenant_id", "Tenant isolation key; empty or absent means the server's default tenant");
}
inline Param api_key() {
  return optional_text("api_key", "API key, required when the server sets VELK_API_KEY");
}
inline Param output_format() {
  return optional_text("output_format", "\"json\" for structured output, anything else for text");
}

}  // namespace velk::args
