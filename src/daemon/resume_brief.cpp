/*
 * Builds a plain-text resume brief from a list of event rows. Rows tagged "read-first" are
 * preferred over the rest, sorted newest first by ts and cut to max_items, and each is shown with
 * its age, shortened content, id and first tags. Contents that carry a next-step marker also feed
 * a NEXT section, and a fixed closing line ends the brief. The Value overload checks argument
 * types, and the three-argument overload reads the wall clock as now.
 */
#include "daemon/resume_brief.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "core/unicode.h"

namespace velk {
namespace {

const char kPreferredTag[] = "read-first";
const char* const kNextMarkers[] = {"NEXT ACTION", "NEXT ACTIONS", "NEXT STEPS", "NEXT:"};
const char kEllipsis[] = "\u2026";
constexpr size_t kFragmentChars = 220;
constexpr size_t kContentChars = 240;
constexpr size_t kShownTags = 4;

// The static empty List lets callers iterate without a null check, and the returned reference
// stays valid for the whole program.
const List& list_or_empty(const Value* v) {
  static const List none;
  return v && v->is_list() ? v->as_list() : none;
}

bool has_preferred_tag(const Value& row) {
  for (const Value& tag : list_or_empty(row.get("tags")))
    if (tag.is_str() && tag.as_str() == kPreferredTag) return true;
  return false;
}

// Booleans count as numbers, so a ts of true sorts as 1.
bool is_numeric(const Value& v) { return v.is_number() || v.is_bool(); }

// The sort key: the row's timestamp. One row with a timestamp that is not a
// number must not fail the whole brief, so such a row sorts as 0.
double sort_key(const Value& row) {
  const Value* ts = row.get("ts");
  if (!ts || !is_numeric(*ts)) return 0;
  try {
    return ts->as_double();
  } catch (const Error&) {  // beyond a double's range
    return ts->as_big().digits.starts_with("-") ? -HUGE_VAL : HUGE_VAL;
  }
}

std::string text_if_truthy(const Value& v) { return v.truthy() ? str(v) : ""; }

// The display text of a row, before whitespace is collapsed.
std::string content_of(const Value& row) {
  // A payload string that parses as JSON is used as its parsed value; one that does not parse is
  // shown as it is.
  Value payload = row.get("payload") ? *row.get("payload") : Value();
  if (payload.is_str()) {
    try {
      payload = parse_json(payload.as_str());
    } catch (const Error&) {
      return payload.as_str();
    }
  }
  if (!payload.is_object()) return text_if_truthy(payload);
  // summary wins over content; a falsy summary, such as an empty string, falls through to content.
  for (const char* key : {"summary", "content"}) {
    const Value* v = payload.get(key);
    if (v && v->truthy()) return str(*v);
  }
  return "";
}

std::string collapse_whitespace(const std::string& text) {
  std::string out;
  for (const std::string& piece : split_ws(text)) {
    if (!out.empty()) out += " ";
    out += piece;
  }
  return out;
}

// "NEXT ACTION: run the tests…" from the first marker (in marker order,
// not text order) found in the upper-cased content; none without a marker.
std::optional<std::string> next_step(const std::string& content) {
  // The marker's index is counted in code points of the upper-cased text and then used to slice
  // the original content.
  const std::u32string upper = to_u32(to_upper(content));
  for (const char* marker : kNextMarkers) {
    size_t at = upper.find(to_u32(marker));
    if (at == std::u32string::npos) continue;
    std::string fragment = cp_slice(content, static_cast<int64_t>(at),
                                    static_cast<int64_t>(at + kFragmentChars));
    // Trailing spaces, periods and semicolons go before the ellipsis, so "run tests. " ends as
    // "run tests…".
    while (!fragment.empty() && (fragment.back() == ' ' || fragment.back() == '.' || fragment.back() == ';'))
      fragment.pop_back();
    return fragment + kEllipsis;
  }
  return std::nullopt;
}

std::string shortened(const std::string& content) {
  // The length is counted in code points, not bytes.
  if (cp_length(content) <= kContentChars) return content;
  return cp_slice(content, 0, kContentChars) + kEllipsis;
}

// A timestamp as milliseconds: numbers as they are, text that spells one.
std::optional<double> timestamp_ms(const Value* ts) {
  if (!ts) return std::nullopt;
  if (ts->is_number() || ts->is_bool()) return ts->as_double();
  if (!ts->is_str()) return std::nullopt;
  std::string text = strip(ts->as_str());
  // Text with an x is refused so hexadecimal forms that strtod accepts are not read as times; the
  // end check also refuses "12abc".
  if (text.empty() || text.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The whole part of a finite count, exact however large.
std::string whole(double x) { return fixed(std::trunc(x), 0); }

std::string age_label(const Value* ts, double now_ms) {
  std::optional<double> ms = timestamp_ms(ts);
  if (!ms) return "?";
  // With now 10,000,000 and ts 4,600,000, minutes is 90, not below 90, so hours is 1.5 and the
  // label is "1h"; a future ts clamps to "0m".
  double minutes = (now_ms - *ms) / 60000.0;
  // A NaN, e.g. from a "nan" text timestamp, fails every comparison below, so it is caught here.
  if (std::isnan(minutes)) return "?";
  minutes = std::max(minutes, 0.0);
  // After the clamp only +inf remains, from a ts of -inf, and whole needs a finite value.
  if (std::isinf(minutes)) return "?";
  // 89.9 minutes shows "89m", 35.9 hours "35h", and 36 hours "1d".
  if (minutes < 90) return whole(minutes) + "m";
  const double hours = minutes / 60;
  if (hours < 36) return whole(hours) + "h";
  return whole(hours / 24) + "d";
}

// The first four tags joined by ","; a tag that is not text shows in its
// text form rather than failing the brief.
std::string shown_tags(const Value& row) {
  const List& tags = list_or_empty(row.get("tags"));
  std::string out;
  for (size_t i = 0; i < tags.size() && i < kShownTags; ++i) {
    if (i > 0) out += ",";
    out += str(tags[i]);
  }
  return out;
}

// The first `count` items, a negative count leaving that many off the end.
template <typename T>
std::vector<T> head(std::vector<T> items, int64_t count) {
  const int64_t size = static_cast<int64_t>(items.size());
  // With 5 items, a count of -2 keeps 3, 10 keeps 5, and -10 keeps none.
  int64_t end = count < 0 ? size + count : count;
  items.resize(static_cast<size_t>(std::clamp<int64_t>(end, 0, size)));
  return items;
}

std::vector<Value> threads_of(const Value& rows, int64_t max_items) {
  std::vector<Value> usable, preferred;
  if (rows.is_list()) {
    for (const Value& row : rows.as_list()) {
      if (!row.is_object()) continue;
      usable.push_back(row);
      if (has_preferred_tag(row)) preferred.push_back(row);
    }
  }
  // Once any row carries "read-first", the untagged rows leave the brief entirely.
  std::vector<Value> pool = preferred.empty() ? std::move(usable) : std::move(preferred);
  // stable_sort keeps input order among equal keys, such as rows without a ts (key 0).
  std::stable_sort(pool.begin(), pool.end(),
                   [](const Value& a, const Value& b) { return sort_key(a) > sort_key(b); });
  return head(std::move(pool), max_items);
}

const char kClosing[] =
    "Lead from this brief; verify against the repo only where it matters. For depth: "
    "recall(\"<topic>\") \u00b7 for why: trace_cause(<id>). Use the velk MCP tools only \u2014 "
    "never curl, token-scrape, or read store files.";

// max_items as an integer, truncated toward zero; a count beyond 64 bits
// shows everything (or nothing) just as its exact value would.
int64_t item_limit(const Value& max_items) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  switch (max_items.kind()) {
    case Value::Kind::Bool: return max_items.as_bool() ? 1 : 0;
    case Value::Kind::Int: return max_items.as_int();
    // A BigInt lies beyond int64, so only its sign matters to head.
    case Value::Kind::BigInt: return max_items.as_big().digits.starts_with("-") ? -kHuge : kHuge;
    case Value::Kind::Float: {
      const double d = max_items.as_double();
      if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
      // Clamping to ±9.2e18 stays inside int64's range, so the cast is defined; 3.9 becomes 3 and
      // -3.9 becomes -3.
      return static_cast<int64_t>(std::clamp(std::trunc(d), -9.2e18, 9.2e18));
    }
    default:
      throw TypeError(std::string("build_resume_brief() argument 'max_items' must be int, not ") +
                      max_items.type_name());
  }
}

}  // namespace

std::string build_resume_brief(const Value& rows, const std::string& tenant, int64_t max_items,
                               double now_ms) {
  const std::vector<Value> threads = threads_of(rows, max_items);
  // No usable rows gives an empty string, not a header with zero threads.
  if (threads.empty()) return "";

  std::vector<std::string> lines = {
      "\U0001F9E0 VELK resume brief (tenant: " + tenant + ", " + std::to_string(threads.size()) +
          " thread(s))",
      "", "OPEN THREADS (newest first):"};
  std::vector<std::string> next_lines;
  for (size_t i = 0; i < threads.size(); ++i) {
    const Value& row = threads[i];
    const std::string number = std::to_string(i + 1);
    const std::string content = collapse_whitespace(content_of(row));
    // The step is numbered by thread position, so "(thread 2)" matches entry "2." above.
    if (std::optional<std::string> step = next_step(content))
      next_lines.push_back("- (thread " + number + ") " + *step);
    const Value* id = row.get("event_id");
    lines.push_back(number + ". [" + age_label(row.get("ts"), now_ms) + " ago] " + shortened(content));
    lines.push_back("   id=" + (id ? str(*id) : "?") + " tags=" + shown_tags(row));
  }
  // threads is already cut, so a positive count keeps every step, but a negative count drops that
  // many again from the end.
  next_lines = head(std::move(next_lines), max_items);
  if (!next_lines.empty()) {
    lines.push_back("");
    lines.push_back("NEXT (extracted from the threads):");
    lines.insert(lines.end(), next_lines.begin(), next_lines.end());
  }
  lines.push_back("");
  lines.push_back(kClosing);

  // Lines are joined with "\n", without a trailing newline.
  std::string brief;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) brief += "\n";
    brief += lines[i];
  }
  return brief;
}

// now is wall-clock milliseconds since the epoch, the unit age_label expects of ts.
std::string build_resume_brief(const Value& rows, const std::string& tenant, int64_t max_items) {
  const double now_ms =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  return build_resume_brief(rows, tenant, max_items, now_ms);
}

// tenant must be text; max_items goes through item_limit, which rejects kinds that are not
// numeric.
std::string build_resume_brief(const Value& rows, const Value& tenant, const Value& max_items) {
  if (!tenant.is_str())
    throw TypeError(std::string("build_resume_brief() argument 'tenant' must be str, not ") + tenant.type_name());
  return build_resume_brief(rows, tenant.as_str(), item_limit(max_items));
}

}  // namespace velk
