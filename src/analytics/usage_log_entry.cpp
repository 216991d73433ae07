#include "analytics/usage_log_entry.h"

#include "core/wall_clock.h"
#include "core/json.h"
#include "core/text_form.h"

namespace velk {
namespace {

Value meta_or(const Object& meta, const char* key, Value fallback) {
  const Value* v = meta.find(key);
  return v ? *v : fallback;
}

}  // namespace

std::string usage_log_line(const UsageLogEntry& e, const Object& meta) {
  Object line{
      {"ts", epoch_seconds()},
      {"session_id", e.session_id},
      {"session_seq", e.session_seq},
      {"tool", e.tool},
      {"latency_ms", round_to(e.latency_ms, 2)},
      {"ok", e.ok},
      {"install_id", e.install_id},
      {"tenant", meta_or(meta, "tenant", "")},
      {"result_count", meta_or(meta, "result_count", 0)},
      {"tokens", meta_or(meta, "tokens", 0)},
      {"top_score", meta_or(meta, "top_score", 0.0)},
      {"payload_tokens", meta_or(meta, "payload_tokens", 0)},
  };
  return to_json(Value(std::move(line)));
}

}  // namespace velk
