// Short forms for the governance operations in engine tests.
#pragma once

#include "engine_test_support.h"

namespace velk::testing {

// The JSON reply of an operation that answers with JSON text.
inline Value json_call(OndrelDB& db, const std::string& op, const Object& kwargs) {
  return parse_json(db.call(op, {}, kwargs).as_str());
}

inline Object unpacked(int64_t packed) { return Object{{"wall_ms", packed >> 16}, {"logical", packed & 0xFFFF}}; }

// An intention text as the register tool builds it.
inline std::string intention_text(const std::string& description, Value not_before = Value(),
                                  Value expires_at = Value(), List all_tags = {}, List any_tags = {}) {
  auto bound = [](const Value& packed) { return packed.is_null() ? Value() : Value(unpacked(packed.as_int())); };
  return to_json(Object{{"description", description},
                        {"action", Object{{"tool", "notify"}}},
                        {"cue", Object{{"not_before", bound(not_before)},
                                       {"expires_at", bound(expires_at)},
                                       {"all_context_tags", std::move(all_tags)},
                                       {"any_context_tags", std::move(any_tags)}}}});
}

}  // namespace velk::testing
