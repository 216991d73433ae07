#include "report/report_json.h"

#include "core/json.h"

namespace velk {
namespace {

constexpr int kIndent = 2;

void pad(std::string& out, int depth) { out.append(static_cast<size_t>(depth * kIndent), ' '); }

// Appends indented JSON, written from column 0, moved `depth` levels in.
// JSON text holds no raw line feed inside a string, so every line feed
// starts a line.
void append_nested(std::string& out, const std::string& json, int depth) {
  for (char c : json) {
    out += c;
    if (c == '\n') pad(out, depth);
  }
}

void open_member(std::string& out, bool& first, const std::string& key, int depth) {
  out += first ? "\n" : ",\n";
  first = false;
  pad(out, depth);
  append_json_string(out, key);
  out += ": ";
}

// {"total_sessions": n, "sessions": [...]} one level into the report.
void append_sessions(std::string& out, const UsageReport& report, const Value& total) {
  out += "{";
  bool first = true;
  open_member(out, first, "total_sessions", 2);
  out += to_json(total);
  open_member(out, first, "sessions", 2);
  out += "[";
  bool empty = true;
  report.for_each_session([&](const Value& record) {
    out += empty ? "\n" : ",\n";
    empty = false;
    pad(out, 3);
    append_nested(out, to_json_indented(record, kIndent), 3);
  });
  if (!empty) {
    out += "\n";
    pad(out, 2);
  }
  out += "]\n";
  pad(out, 1);
  out += "}";
}

}  // namespace

std::string report_json(const UsageReport& report) {
  const Value mapping = report.build(0);
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : mapping.as_object()) {
    open_member(out, first, key, 1);
    if (key == "sessions")
      append_sessions(out, report, *value.get("total_sessions"));
    else
      append_nested(out, to_json_indented(value, kIndent), 1);
  }
  out += "\n}";
  return out;
}

}  // namespace velk
