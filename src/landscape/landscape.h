// The memory landscape: one tenant's store drawn as a standalone HTML page.
// Counts, tags and metadata come from the engine's stats() and
// introspect(tenant), per-tool call counts from the usage log; no memory
// payload is ever read. The page object is embedded as JSON in the template
// landscape.html, which ships beside the executable.
#pragma once

#include <string>

#include "core/value.h"
#include "engine/store_handle.h"

namespace velk {

// Builds the page object, renders it into the template and writes it to
// `out_path`, or to <data_dir>/landscape.html when that is empty. Returns the
// path written, as computed (not made absolute). The template is read
// before the engine is called; a missing one is a FileNotFoundError and
// nothing is written. The page never replaces a symbolic link.
std::string generate(StoreHandle& db, const std::string& data_dir, const std::string& tenant,
                     const std::string& out_path = "");

// The page object: 11 keys, from one stats() and one introspect(tenant)
// call (either failing counts as empty) and the usage log.
Value build_landscape(StoreHandle& db, const std::string& data_dir, const std::string& tenant);

// The template with the script that sets window.__VELK_LANDSCAPE inserted
// after its first bare <body> tag (any case), or in front of it all.
std::string render(const std::string& template_html, const Value& data);

// landscape.html beside the running executable, else in the source tree
// next to the build directory.
std::string template_path();

// One {tool, count} row per tool named in <data_dir>/mcp_analytics.jsonl,
// most calls first, ties in order of first appearance. Lines that are not
// JSON objects are skipped; no log gives no rows.
List read_activity(const std::string& data_dir);

// An engine result as a mapping: a mapping as it is, JSON text of an object
// parsed, anything else the empty mapping.
Object result_mapping(const Value& x);

}  // namespace velk
