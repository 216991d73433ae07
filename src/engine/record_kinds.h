// The closed word lists of a record: its scope and its memory type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

enum class Scope : uint8_t { User, Workspace, Org, PublicTemplate };
enum class MemType : uint8_t { Ephemeral, Session, LongTerm, Artifact };

std::optional<Scope> parse_scope(std::string_view s);
std::optional<MemType> parse_mem_type(std::string_view s);
const char* scope_name(Scope s);
const char* mem_type_name(MemType t);

// Throw ValueError naming the allowed words.
Scope require_scope(std::string_view s);
MemType require_mem_type(std::string_view s);

}  // namespace velk
