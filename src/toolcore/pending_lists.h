// The shapes that the adaptation and hypothesis tools share: the status
// line of one record and the pending list of a tenant.
#pragma once

#include <functional>
#include <string>

#include "core/value.h"

namespace velk {

// "<label> Status: NOT_FOUND (<id>)" unless the answer's `found` is truthy,
// else "<label> Status: <STATUS> (<id>)" with the status upper-cased
// ("unknown" when missing).
std::string status_line(const char* label, const std::string& id, const Value& answer);

// "<title> (<tenant>): (none)", or a header with the row count and one line
// per row: two blanks, the short id, "  conf=" and the confidence, then
// what `tail` makes of the row.
std::string pending_list(const char* title, const std::string& tenant, const Value& rows,
                         const std::function<std::string(const Object& row)>& tail);

}  // namespace velk
