// Matching a resource URI against a template such as "memory://{event_id}".
// Each {name} stands for one non-empty run of characters without '/'; all
// other characters must match exactly. Values are taken as written (no
// percent-decoding).
#pragma once

#include <optional>
#include <string_view>

#include "core/value.h"

namespace velk::mcp {

// The template's variables by name, or nullopt when the URI does not match.
std::optional<Object> match_uri_template(std::string_view tmpl, std::string_view uri);

}  // namespace velk::mcp
