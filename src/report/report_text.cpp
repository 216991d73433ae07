/*
 * Turns a report mapping into the fixed-width text report and reads --since windows. format_text
 * lays out the totals, the per-tool lines, the recall and memory sections, up to kSessionsShown
 * session lines, and the performance figures. Keys that must be present go through required, which
 * throws KeyError, and sections that may be absent go through optional_figure and optional_value.
 * Widths count code points, so multibyte names still align.
 */
#include "report/report_text.h"

#include <cmath>
#include <regex>
#include <string_view>

#include "core/errors.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "report/usage_report.h"

namespace velk {
namespace {

const std::string kEquals(55, '=');
const std::string kHyphens(55, '-');

// A decimal number as the command line may give it: sign, digits with an
// optional point and exponent (one "_" allowed between two digits), or
// inf, infinity, nan in any case.
double read_float(const std::string& text) {
  // Accepts "1_000", "1.", ".5" and "2e3", and rejects "_1", "1__0", "1_" and a bare ".", since
  // each underscore must sit between two digits.
  static const std::regex kNumber(R"([+-]?(\d(_?\d)*(\.(\d(_?\d)*)?)?|\.\d(_?\d)*)([eE][+-]?\d(_?\d)*)?)");
  static const std::regex kWord(R"([+-]?(inf|infinity|nan))", std::regex::icase);
  const std::string s = strip(text);
  // strtod itself reads inf, infinity and nan, with their sign and in any case.
  if (std::regex_match(s, kWord)) return std::strtod(s.c_str(), nullptr);
  if (!std::regex_match(s, kNumber)) throw ValueError("could not convert string to float: " + repr_str(text));
  std::string digits;
  // strtod would stop at the first "_", so "1_000" becomes "1000" first.
  for (char c : s) {
    if (c != '_') digits += c;
  }
  return std::strtod(digits.c_str(), nullptr);
}

const Value& required(const Value& map, const char* key) {
  const Value* v = map.get(key);
  if (!v) throw KeyError(repr_str(key));
  return *v;
}

// A member of an optional mapping, written 0 when absent.
std::string optional_figure(const Value& report, const char* map, const char* key) {
  const Value* m = report.get(map);
  // A missing section and a missing key inside it are treated alike.
  const Value* v = m ? m->get(key) : nullptr;
  return v ? str(*v) : "0";
}

Value optional_value(const Value& report, const char* map, const char* key) {
  const Value* m = report.get(map);
  const Value* v = m ? m->get(key) : nullptr;
  return v ? *v : Value(0);
}

std::string left(const std::string& text, size_t width) {
  const size_t n = cp_length(text);
  // Text at or past the width is returned whole, not cut, so a long tool name pushes the rest of
  // its line right.
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string right(const std::string& text, size_t width) {
  const size_t n = cp_length(text);
  return n >= width ? text : std::string(width - n, ' ') + text;
}

std::string tool_line(const std::string& name, const Value& stats) {
  std::string line = "  " + left(name, 15) + "  " + right(str(required(stats, "calls")), 5) + " calls  (avg " +
                     str(required(stats, "avg_latency_ms")) + "ms, p99 " + str(required(stats, "p99_latency_ms")) +
                     "ms)";
  const Value& errors = required(stats, "errors");
  // Errors are shown only when truthy, so a zero count adds nothing.
  if (errors.truthy()) line += "  err=" + str(errors);
  return line;
}

std::string session_line(const Value& s) {
  const Value& install = required(s, "install_id");
  // A falsy install id such as null or "" prints "-"; otherwise its first 12 code points are
  // shown, padded to 12.
  const std::string install_text = install.truthy() ? cp_slice(str(install), 0, 12) : "-";
  return "  " + cp_slice(str(required(s, "session_id")), 0, 8) + "  install=" + left(install_text, 12) +
         "  calls=" + right(str(required(s, "calls")), 3) + "  recalls=" + str(required(s, "recalls")) + "/" +
         str(required(s, "recall_hits")) + " hits  tokens=" + fmt_tokens(required(s, "recall_tokens")) +
         "  score=" + str(required(s, "avg_top_score")) + "  files_saved=~" +
         str(required(s, "est_file_reads_avoided"));
}

}  // namespace

double parse_duration(const std::string& window) {
  const std::string s = to_lower(strip(window));
  if (s == "all") return 0.0;
  // An empty window has no last character to test for a unit, so it is reported as IndexError
  // rather than ValueError.
  if (s.empty()) throw Error("IndexError", "string index out of range");
  static const std::pair<char, double> kUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  for (const auto& [unit, seconds] : kUnits) {
    // Only the last character can be a unit: "1.5h" reads 1.5 * 3600 = 5400, "7D" works after
    // lowering, and "90" or "inf" end in no unit and are read whole as seconds.
    if (s.back() == unit) return read_float(s.substr(0, s.size() - 1)) * seconds;
  }
  return read_float(s);
}

std::string fmt_tokens(const Value& tokens) {
  // A float is truncated toward zero, so 1500.9 reads as 1500 and -2.7 as -2.
  const double t = tokens.is_float() ? std::trunc(tokens.as_double()) : tokens.as_double();
  // The thresholds are strict: 1000000 falls to the K branch and prints "~1000.0K".
  if (t > 1000000) return "~" + fixed(t / 1000000, 1) + "M";
  if (t > 1000) return "~" + fixed(t / 1000, 1) + "K";
  // A float such as 12.7 prints "12"; -0.4 truncates to -0.0, which the added 0.0 turns into 0.0.
  return tokens.is_float() ? fixed(t + 0.0, 0) : str(tokens);  // + 0.0: no "-0"
}

std::string format_text(const Value& report, const std::string& since_label) {
  std::vector<std::string> lines = {
      "VELK MCP Usage Report (" + since_label + ")",
      kEquals,
      "Total Tool Calls:   " + str(required(report, "total_calls")),
      "Total Errors:       " + str(required(report, "total_errors")),
      "Error Rate:         " + str(required(report, "error_rate")) + "%",
      "Unique Tenants:     " + str(required(report, "unique_tenants")),
      // The usage log records no user or host names.
      "Users:              n/a",
      "Hosts:              n/a",
      "Sessions:           " + optional_figure(report, "sessions", "total_sessions"),
      "",
      "Tool Usage:",
  };
  // A tools entry that is missing or not a mapping leaves only the heading.
  if (const Value* tools = report.get("tools"); tools && tools->is_object()) {
    for (const auto& [name, stats] : tools->as_object()) lines.push_back(tool_line(name, stats));
  }
  auto rp = [&](const char* key) { return optional_figure(report, "recall_precision", key); };
  auto roi = [&](const char* key) { return optional_figure(report, "memory_roi", key); };
  const std::vector<std::string> figures = {
      "",
      "Recall Precision:",
      kHyphens,
      "  Hit Rate:           " + rp("hit_rate_pct") + "% (" + rp("recalls_with_results") + "/" + rp("total_recalls") +
          " returned results)",
      "  Avg Top Score:      " + rp("avg_top_score") + " (composite similarity \u2014 1.0 = perfect)",
      "  Avg Results/Recall: " + rp("avg_results_per_recall"),
      "",
      "Memory ROI:",
      kHyphens,
      "  Tokens Served:      " + fmt_tokens(optional_value(report, "memory_roi", "tokens_served_from_recall")) +
          " tokens (context from memory, not file re-reads)",
      "  File Reads Saved:   ~" + roi("est_file_reads_avoided") + " (at ~" + std::to_string(kReportFileReadTokens) +
          " tokens/file read)",
      "  Memories Written:   " + roi("memories_written") + " (" +
          fmt_tokens(optional_value(report, "memory_roi", "memories_written_tokens")) + " tokens invested)",
      "  Write-to-Read:      " + roi("write_to_read_ratio") + "x (tokens recalled per token written)",
  };
  lines.insert(lines.end(), figures.begin(), figures.end());

  const Value* sessions = report.get("sessions");
  const Value* list = sessions ? sessions->get("sessions") : nullptr;
  // The breakdown appears only for a non-empty list, capped at kSessionsShown records even if the
  // list holds more.
  if (list && list->is_list() && !list->as_list().empty()) {
    const List& all = list->as_list();
    const size_t shown = std::min(all.size(), kSessionsShown);
    const Value* total = sessions->get("total_sessions");
    // A total_sessions that is not an integer is ignored in favour of the list's own size.
    const std::string listed = total && total->is_int() ? str(*total) : std::to_string(all.size());
    lines.push_back("");
    lines.push_back("Per-Session Breakdown (showing " + std::to_string(shown) + " of " + listed + "):");
    lines.push_back(kHyphens);
    for (size_t i = 0; i < shown; ++i) lines.push_back(session_line(all[i]));
  }
  lines.push_back("");
  lines.push_back("Performance:");
  // These figures are required, so a mapping without them throws KeyError after the other sections
  // were built.
  lines.push_back("  All-Tool P50:       " + str(required(report, "all_tool_p50_ms")) + "ms");
  lines.push_back("  All-Tool P99:       " + str(required(report, "all_tool_p99_ms")) + "ms");

  std::string text;
  // Joined without a final line feed; the command adds one when it writes the report.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace velk
