/*
 * Builds one usage-log line by appending JSON text directly: the timestamp and the entry's fields
 * first, then five meta keys, each taken from `meta` or from a typed default, then the closing
 * brace.
 */
#include "analytics/usage_log_entry.h"

#include "core/wall_clock.h"
#include "core/json.h"
#include "core/text_form.h"

namespace velk {
namespace {

// `, "key": ` and the meta's value for key, or the fallback.
void append_meta(std::string& line, const Object& meta, const char* key, const Value& fallback) {
  line += ", \"";
  line += key;
  line += "\": ";
  const Value* v = meta.find(key);
  line += to_json(v ? *v : fallback);
}

}  // namespace

// Written member by member, as to_json writes the object of the same keys.
std::string usage_log_line(const UsageLogEntry& e, const Object& meta) {
  // The defaults keep each key's JSON type when meta lacks it: an empty string for tenant, integer
  // zero for the counts, and a floating zero for top_score.
  static const Value kEmptyText = "", kZero = 0, kZeroScore = 0.0;
  std::string line = "{\"ts\": ";
  line.reserve(320);
  append_float(line, epoch_seconds());
  line += ", \"session_id\": ";
  append_json_string(line, e.session_id);
  line += ", \"session_seq\": ";
  line += std::to_string(e.session_seq);
  line += ", \"tool\": ";
  append_json_string(line, e.tool);
  line += ", \"latency_ms\": ";
  // Rounded before writing, so 12.3456 ms is written as 12.35.
  append_float(line, round_to(e.latency_ms, 2));
  line += e.ok ? ", \"ok\": true" : ", \"ok\": false";
  line += ", \"install_id\": ";
  append_json_string(line, e.install_id);
  append_meta(line, meta, "tenant", kEmptyText);
  append_meta(line, meta, "result_count", kZero);
  append_meta(line, meta, "tokens", kZero);
  append_meta(line, meta, "top_score", kZeroScore);
  append_meta(line, meta, "payload_tokens", kZero);
  line += '}';
  return line;
}

}  // namespace velk
