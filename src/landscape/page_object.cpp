// The page object: what the landscape template draws, built from the
// engine's counts and tags and the usage log's tool counts.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "core/errors.h"
#include "core/json.h"
#include "core/text_form.h"
#include "core/unicode.h"
#include "landscape/landscape.h"

namespace velk {
namespace {

// The core lobe's colour; each tag lobe takes its colour from kLobeColors instead.
const char kCore[] = "#35e0d0";
constexpr const char* kLobeColors[] = {"#f5b13d", "#b98cff", "#57d08a", "#6ab7ff", "#7f8ea0", "#e0863d"};
// Six tag lobes and six colours: build_landscape passes i below kTagLobes, so i %
// std::size(kLobeColors) in tag_lobe never wraps and each lobe gets its own colour.
constexpr size_t kTagLobes = 6;
// Up to 8 leading tag rows join the type names as event types, and the joined list stops at 14
// distinct entries.
constexpr size_t kTagsInEventTypes = 8;
constexpr size_t kMaxEventTypes = 14;
// A tag is cut by cp_slice to this bound before it becomes a lobe's name, role and scope.
constexpr size_t kMaxTagChars = 40;

const char kNote[] =
    "Rendered live from your own engine (counts, tags, and metadata only \u2014 never memory "
    "content). Lobes are your active tenant's real tag clusters.";

// A number (never a boolean) stays; anything else reads as `fallback`.
Value number_or(const Value* v, Value fallback = 0) {
  return v && v->is_number() ? *v : fallback;
}

// An engine result, or the empty mapping when the call fails.
Object engine_mapping(StoreHandle& db, const std::string& op, const List& args) {
  // Any std::exception from the call becomes the empty mapping, so a failing stats or introspect
  // reads as an engine with no counts or tags.
  try {
    return result_mapping(db.call(op, args));
  } catch (const std::exception&) {
    return Object{};
  }
}

// The field when it is truthy; it must then be of the expected kind.
const Value* truthy_field(const Object& o, std::string_view key, Value::Kind kind, const char* what) {
  const Value* v = o.find(key);
  // A missing or falsy field, such as an empty list, reads as absent; a truthy field of another
  // kind throws TypeError, which build_landscape does not catch.
  if (!v || !v->truthy()) return nullptr;
  if (v->kind() != kind) throw TypeError(std::string(key) + " must be " + what + ", not " + v->type_name());
  return v;
}

const Object& row_mapping(const Value& row) {
  if (!row.is_object()) throw TypeError(std::string("tag row must be a mapping, not ") + row.type_name());
  return row.as_object();
}

std::string tag_text(const Value& row) {
  const Value* tag = row_mapping(row).find("tag");
  return tag ? str(*tag) : "";
}

// Integer text as int() reads it: blanks around, an optional sign, digits.
int64_t parse_count_text(const std::string& text) {
  std::string t = strip(text);
  // " -42 " strips to "-42", the sign sets i to 1 and stoll gives -42; a lone "+" leaves no digits
  // and is a ValueError.
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  bool digits = i < t.size();
  for (size_t k = i; k < t.size(); ++k) digits = digits && t[k] >= '0' && t[k] <= '9';
  // At most 18 digits, so std::stoll cannot overflow: the largest accepted value,
  // 999999999999999999, is below the int64 limit.
  if (!digits || t.size() - i > 18)
    throw ValueError("invalid literal for int() with base 10: " + repr_str(text));
  return std::stoll(t);
}

// A row's count: a missing or false count is 1; floats truncate toward zero.
int64_t tag_count(const Value& row) {
  const Value* count = row_mapping(row).find("count");
  // A count of 0, an empty text or null is falsy and counts as 1, as does true below.
  if (!count || !count->truthy()) return 1;
  if (count->is_bool()) return 1;
  if (count->is_int()) return count->as_int();  // beyond 64 bits: OverflowError
  if (count->is_str()) return parse_count_text(count->as_str());
  if (count->is_float()) {
    // 3.9 truncates to 3 and -2.7 to -2; the 9.2e18 bound keeps the cast inside the int64 range.
    const double d = std::trunc(count->as_double());
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::fabs(d) >= 9.2e18) throw Error("OverflowError", "tag count too large");
    return static_cast<int64_t>(d);
  }
  throw TypeError(std::string("tag count must be a number, not ") + count->type_name());
}

// The core lobe is fixed, apart from its one scope, which is the tenant.
Value core_lobe(const std::string& tenant) {
  return Object{
      {"key", "core"},
      {"name", "VELK cortex"},
      {"color", kCore},
      {"weight", 30},
      {"tag", "the spine"},
      {"role",
       "The shared memory every agent step writes into \u2014 each decision, plan, and outcome "
       "landing with its caused_by, on one causal spine."},
      {"scopes", List{tenant}},
  };
}

Value tag_lobe(const Value& row, size_t i) {
  const std::string tag = cp_slice(tag_text(row), 0, kMaxTagChars);
  // The weight is the count held to 8..48 (3 draws as 8, 100 as 48), while the "tag" text shows
  // the full count; an empty tag is named "cluster i+1" and has no scope.
  const int64_t count = tag_count(row);
  return Object{
      {"key", "tag" + std::to_string(i)},
      {"name", tag.empty() ? "cluster " + std::to_string(i + 1) : tag},
      {"color", kLobeColors[i % std::size(kLobeColors)]},
      {"weight", std::clamp<int64_t>(count, 8, 48)},
      {"tag", std::to_string(count) + " events"},
      {"role", "Memories tagged \u201c" + tag + "\u201d \u2014 a real cluster in your active store."},
      {"scopes", tag.empty() ? List{} : List{"#" + tag}},
  };
}

// Type names first, then the leading tags; first occurrences, no empties.
List event_types(const Value* type_distribution, const List& rows) {
  // Type names come in the mapping's own order, then the tag texts of the first rows in the
  // engine's order.
  std::vector<std::string> candidates;
  if (type_distribution)
    for (const auto& [key, value] : type_distribution->as_object()) candidates.push_back(key);
  for (size_t i = 0; i < rows.size() && i < kTagsInEventTypes; ++i) candidates.push_back(tag_text(rows[i]));
  List out;
  std::unordered_set<std::string> seen;
  for (const std::string& c : candidates) {
    // Duplicates are dropped before the size check, so the cap counts distinct entries: types {a,
    // b} and tags [b, c] give [a, b, c].
    if (c.empty() || !seen.insert(c).second) continue;
    if (out.size() == kMaxEventTypes) break;
    out.push_back(c);
  }
  return out;
}

Value entry(const char* k, Value v, Value s) { return Object{{"k", k}, {"v", std::move(v)}, {"s", std::move(s)}}; }

struct Figures {
  Value tenant_records, roots, record_count, sstables, partitions, engine_records;
  size_t distinct_tags = 0;
};

List stat_entries(const Figures& f, const std::string& tenant) {
  // Only the first entry carries "fire".
  Value first = entry("Memories (tenant)", grouped(f.tenant_records), tenant);
  first.as_object().set("fire", true);
  return {
      first,
      entry("Causal roots", f.roots.as_double() != 0 ? Value(grouped(f.roots)) : Value("\u2014"),
            "lineage entry points"),
      entry("Live records", grouped(f.record_count), "hot memtable"),
      entry("Distinct tags", std::to_string(f.distinct_tags), "memory shapes"),
      entry("SSTables", grouped(f.sstables), "compacted"),
      entry("Engine records", grouped(f.engine_records), "incl. vectors"),
  };
}

// The embedder's model name: the part after its last colon.
std::string model_name(const Object& stats) {
  const Value* id = stats.find("embedder_model_id");
  const std::string text = id ? str(*id) : "\u2014";
  // "provider:model" gives "model"; no id shows an em dash, and so does an id ending in a colon,
  // which leaves an empty name.
  const size_t colon = text.rfind(':');
  const std::string name = colon == std::string::npos ? text : text.substr(colon + 1);
  return name.empty() ? "\u2014" : name;
}

List substrate_entries(const Figures& f, const Object& stats, const std::string& data_dir) {
  // The engine's strategy is shown as it is when present, else the fixed "vector recall".
  const Value* strategy = stats.find("vector_index_strategy");
  return {
      entry("LSM levels", "SSTables \u00d7 " + repr(f.sstables), "leveled + compacted"),
      entry("WAL segments", repr(f.partitions), "one per live scope"),
      entry("Recall signal", "5-way composite", "sim\u00b7recency\u00b7causal\u00b7importance\u00b7tags"),
      entry("Semantic layer", model_name(stats), strategy ? *strategy : Value("vector recall")),
      entry("Audit trail", "caused_by DAG", "trace_cause any decision"),
      entry("Clock", "HLC", "hybrid logical"),
      entry("Data residency", "local-first", data_dir + " \u00b7 no cloud"),
      entry("Engine records", "~" + grouped(f.engine_records), "incl. SSTable + vectors"),
  };
}

}  // namespace

Object result_mapping(const Value& x) {
  // A mapping is copied as it is; only text is parsed, and text that fails to parse or is not an
  // object gives the empty mapping.
  if (x.is_object()) return x.as_object();
  if (!x.is_str()) return Object{};
  try {
    Value parsed = parse_json(x.as_str());
    return parsed.is_object() ? std::move(parsed.as_object()) : Object{};
  } catch (const Error&) {
    return Object{};
  }
}

Value build_landscape(StoreHandle& db, const std::string& data_dir, const std::string& tenant) {
  const Object stats = engine_mapping(db, "stats", {});
  const Object intro = engine_mapping(db, "introspect", {tenant});

  // Rows stay in the engine's order: the first six become lobes and the first eight feed
  // event_types.
  const Value* tag_rows = truthy_field(intro, "tag_frequency", Value::Kind::List, "a list");
  const List rows = tag_rows ? tag_rows->as_list() : List{};
  const Value* types = truthy_field(intro, "type_distribution", Value::Kind::Object, "a mapping");
  const Value* causal = truthy_field(intro, "causal_stats", Value::Kind::Object, "a mapping");

  Figures f;
  f.tenant_records = number_or(intro.find("total_records"));
  // root_count is used when it is a number; otherwise roots, and 0 when neither is a number or
  // causal_stats is absent.
  f.roots = causal ? number_or(causal->get("root_count"), number_or(causal->get("roots"))) : Value(0);
  f.record_count = number_or(stats.find("record_count"));
  f.sstables = number_or(stats.find("sstable_count"));
  f.partitions = number_or(stats.find("partition_count"));
  f.engine_records = number_or(stats.find("total_records"));
  f.distinct_tags = rows.size();

  List lobes{core_lobe(tenant)};
  for (size_t i = 0; i < rows.size() && i < kTagLobes; ++i) lobes.push_back(tag_lobe(rows[i], i));
  List types_shown = event_types(types, rows);

  return Object{
      {"sample", false},
      {"scanned_at", "live"},
      {"data_dir", data_dir},
      {"headline", Object{{"events", f.tenant_records}, {"tenants", 1}}},
      {"stats", stat_entries(f, tenant)},
      {"lobes", std::move(lobes)},
      {"event_types", std::move(types_shown)},
      {"activity", read_activity(data_dir)},
      {"substrate", substrate_entries(f, stats, data_dir)},
      {"vitals", List{Object{{"d", "core"}, {"t", "live store \u2014 " + tenant}},
                      Object{{"d", "ok"}, {"t", "local-first \u2014 your memory never leaves this machine"}}}},
      {"note", kNote},
  };
}

}  // namespace velk
