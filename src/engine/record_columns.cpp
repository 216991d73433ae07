/*
 * Converts rows of the records table to and from a name-to-value form, column by column.
 * portable_columns reads the column list from the table's schema, and every other function takes
 * that list and depends on its order. select_rows_sql and RowJson go one way: they select a
 * tenant's rows and write each as JSON members. insert_row_sql and bind_row go the other way,
 * writing an object's values back into a row. RowChainFields reads the fields the chain hash
 * covers from such an object.
 */
#include "engine/record_columns.h"

#include <cmath>

#include "core/errors.h"
#include "core/json.h"
#include "engine/long_lists.h"
#include "engine/string_list_codec.h"

namespace velk {
namespace {

// Maps a declared SQLite type to a kind; any other declared type, including an empty one, is
// treated as Text.
ColumnKind kind_of(std::string_view declared) {
  if (declared == "INTEGER") return ColumnKind::Integer;
  if (declared == "REAL") return ColumnKind::Real;
  if (declared == "BLOB") return ColumnKind::Blob;
  return ColumnKind::Text;
}

// For columns a, b, c this gives "a, b, c"; the select and the insert both use it, so their column
// order matches portable_columns.
std::string joined(const std::vector<RecordColumn>& columns) {
  std::string out;
  for (const RecordColumn& c : columns) out += (out.empty() ? "" : ", ") + c.name;
  return out;
}

Error wrong_kind(const RecordColumn& c, const char* expected, const Value& v) {
  return ValueError("column '" + c.name + "' must be " + expected + ", got " + v.type_name());
}

// An absent member and a JSON null both count as missing, so a null never reaches the type checks
// below.
const Value& member(const Object& row, std::string_view key) {
  const Value* v = row.find(key);
  if (!v || v->is_null()) throw ValueError("field '" + std::string(key) + "' is missing");
  return *v;
}

std::string_view text_member(const Object& row, std::string_view key) {
  const Value& v = member(row, key);
  if (!v.is_str()) throw ValueError("field '" + std::string(key) + "' must be str");
  return v.as_str();
}

int64_t int_member(const Object& row, std::string_view key) {
  const Value& v = member(row, key);
  if (!v.is_small_int()) throw ValueError("field '" + std::string(key) + "' must be int");
  return v.as_int();
}

}  // namespace

// Ordering by cid keeps the table's own column order, which RowJson positions, `keep` flags and
// bind_row parameters are all indexed by.
std::vector<RecordColumn> portable_columns(SqliteDb& db) {
  std::vector<RecordColumn> out;
  Statement& s = db.prepare("SELECT name, type, \"notnull\" FROM pragma_table_info('records') ORDER BY cid");
  StatementScope scope(s);
  while (s.step()) {
    std::string name(s.text(0));
    // These four are local to this store; insert_row_sql supplies them as the fixed leading
    // parameters.
    if (name == "seq" || name == "tenant_idx" || name == "payload_chars" || name == "embedded") continue;
    out.push_back({name, kind_of(s.text(1)), s.int64(2) != 0});
  }
  return out;
}

std::string select_rows_sql(const std::vector<RecordColumn>& columns, const std::string& also) {
  return "SELECT " + joined(columns) + ", " + also + " FROM records WHERE tenant_idx = ? ORDER BY seq";
}

// The four fixed marks stand for seq, tenant_idx, payload_chars and embedded. With three portable
// columns the list is seven marks, so bind_row's `first` must point past the fixed four.
std::string insert_row_sql(const std::vector<RecordColumn>& columns) {
  std::string marks = "?, ?, ?, ?";
  for (size_t i = 0; i < columns.size(); ++i) marks += ", ?";
  return "INSERT INTO records(seq, tenant_idx, payload_chars, embedded, " + joined(columns) + ") VALUES(" + marks +
         ")";
}

// Each prefix starts with ",\n", so every member written carries a leading comma. caused_by_ stays
// SIZE_MAX when no column has that name, and then no position matches it in append.
RowJson::RowJson(const std::vector<RecordColumn>& columns, const std::string& indent) : columns_(columns) {
  auto prefix = [&](const std::string& name) {
    std::string p = ",\n" + indent;
    append_json_string(p, name);
    return p + ": ";
  };
  for (const RecordColumn& c : columns) {
    if (c.name == "caused_by") caused_by_ = prefixes_.size();
    prefixes_.push_back(prefix(c.name));
  }
  tenant_prefix_ = prefix("tenant_id");
}

void RowJson::append(std::string& out, SqliteDb& db, const Statement& s, const std::string& tenant,
                     const std::vector<bool>& keep) const {
  const size_t start = out.size();
  std::string joined;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const int col = static_cast<int>(i);
    // The tenant member is written whether or not `keep` admits column 1, and before that column's
    // own null check.
    if (i == 1) {  // after event_id, the first portable column
      out += tenant_prefix_;
      append_json_string(out, tenant);
    }
    if (!keep[i] || s.is_null(col)) continue;
    out += prefixes_[i];
    switch (columns_[i].kind) {
      case ColumnKind::Integer: out += std::to_string(s.int64(col)); break;
      case ColumnKind::Real: out += format_float(s.real(col)); break;
      case ColumnKind::Text:
        // caused_by is written as the text stored_list returns for it on `db`, not as the column's
        // raw text; any other text column is written as stored.
        append_json_string(out, i == caused_by_ ? stored_list(db, s.text(col), joined) : s.text(col));
        break;
      case ColumnKind::Blob: {
        std::string_view b = s.blob(col);
        out += '"' + to_hex(reinterpret_cast<const unsigned char*>(b.data()), b.size()) + '"';
        break;
      }
    }
  }
  // Whichever member came first, its prefix's leading comma is at `start`, so deleting that one
  // character leaves a valid member list.
  out.erase(start, 1);  // the first member needs no comma
}

void bind_row(Statement& s, int first, const std::vector<RecordColumn>& columns, const Object& row) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const RecordColumn& c = columns[i];
    const int at = first + static_cast<int>(i);
    const Value* v = row.find(c.name);
    // A nullable column with no value is bound as NULL. A NOT NULL column throws instead, leaving
    // the parameters after it unbound.
    if (!v || v->is_null()) {
      if (c.not_null) throw ValueError("field '" + c.name + "' is missing");
      s.bind_null(at);
      continue;
    }
    switch (c.kind) {
      case ColumnKind::Integer:
        if (!v->is_small_int()) throw wrong_kind(c, "int", *v);
        s.bind(at, v->as_int());
        break;
      case ColumnKind::Real:
        // Any number is accepted, int or not, but NaN and infinities are refused before binding.
        if (!v->is_number() || !std::isfinite(v->as_double())) throw wrong_kind(c, "a finite number", *v);
        s.bind(at, v->as_double());
        break;
      case ColumnKind::Text:
        if (!v->is_str()) throw wrong_kind(c, "str", *v);
        s.bind(at, std::string_view(v->as_str()));
        break;
      case ColumnKind::Blob: {
        if (!v->is_str()) throw wrong_kind(c, "hex str", *v);
        std::string bytes = from_hex(v->as_str());
        s.bind_blob(at, bytes.data(), bytes.size());
        break;
      }
    }
  }
}

// Only lower-case digits are accepted, so "AB" throws while "ab" gives the single byte 0xab; an
// empty text gives an empty result.
std::string from_hex(const std::string& hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2) throw ValueError("hex text of odd length");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw ValueError("not lower-case hex text");
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Fields are read in this order, so the first missing or mistyped one is the one named.
// fields.tags and fields.caused_by point at this object's own vectors, so a copy or move of it
// still points at the source's lists.
RowChainFields::RowChainFields(const Object& row) {
  tags = decode_string_list(text_member(row, "tags"));
  caused_by = decode_string_list(text_member(row, "caused_by"));
  const Value& importance = member(row, "importance");
  if (!importance.is_number()) throw ValueError("field 'importance' must be a number");
  fields.event_id = text_member(row, "event_id");
  fields.tenant = text_member(row, "tenant_id");
  fields.scope = text_member(row, "scope");
  fields.mem_type = text_member(row, "mem_type");
  fields.payload = text_member(row, "payload");
  fields.tags = &tags;
  fields.caused_by = &caused_by;
  fields.importance = importance.as_double();
  fields.actor = text_member(row, "actor");
  fields.ts_ms = int_member(row, "ts_ms");
  fields.hlc = int_member(row, "hlc");
  // idempotency_key is optional: absent or null leaves it unset, while any value that is not a
  // string throws.
  if (const Value* key = row.find("idempotency_key"); key && !key->is_null()) {
    if (!key->is_str()) throw ValueError("field 'idempotency_key' must be str");
    fields.idempotency_key = std::string_view(key->as_str());
  }
}

}  // namespace velk
