/*
 * Converts a record's scope and memory type between their names and enum values. Each name list is
 * laid out in the same order as its enum, so the parse functions cast a list position to an enum
 * and the name functions index the list by enum value.
 */
#include "engine/record_kinds.h"

#include "core/errors.h"

namespace velk {
namespace {

constexpr const char* kScopes[] = {"user", "workspace", "org", "public_template"};
constexpr const char* kMemTypes[] = {"ephemeral", "session", "long_term", "artifact"};

// Linear search; returns the position cast to uint8_t, matching the enums' underlying type.
template <size_t N>
std::optional<uint8_t> index_of(const char* const (&names)[N], std::string_view s) {
  for (size_t i = 0; i < N; ++i)
    if (s == names[i]) return static_cast<uint8_t>(i);
  return std::nullopt;
}

template <size_t N>
std::string allowed(const char* const (&names)[N]) {
  std::string out;
  // For kScopes this gives "'user', 'workspace', 'org', 'public_template'".
  for (size_t i = 0; i < N; ++i) out += (i ? ", '" : "'") + std::string(names[i]) + "'";
  return out;
}

}  // namespace

std::optional<Scope> parse_scope(std::string_view s) {
  auto i = index_of(kScopes, s);
  return i ? std::optional<Scope>(static_cast<Scope>(*i)) : std::nullopt;
}

std::optional<MemType> parse_mem_type(std::string_view s) {
  auto i = index_of(kMemTypes, s);
  return i ? std::optional<MemType>(static_cast<MemType>(*i)) : std::nullopt;
}

// Indexes the array directly, so the value must be one of the enum's declared members.
const char* scope_name(Scope s) { return kScopes[static_cast<int>(s)]; }
const char* mem_type_name(MemType t) { return kMemTypes[static_cast<int>(t)]; }

Scope require_scope(std::string_view s) {
  if (auto v = parse_scope(s)) return *v;
  throw ValueError("invalid scope '" + std::string(s) + "': expected one of " + allowed(kScopes));
}

MemType require_mem_type(std::string_view s) {
  if (auto v = parse_mem_type(s)) return *v;
  throw ValueError("invalid mem_type '" + std::string(s) + "': expected one of " + allowed(kMemTypes));
}

}  // namespace velk
