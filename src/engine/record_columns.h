// The records table column by column, whatever kinds of record it holds:
// a row as a mapping of column name to value (blobs as lower-case hex, the
// tenant by name) and back. Export and import go through this form, so a
// column added to the table travels with its records without changes here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/value.h"
#include "engine/chain_hash.h"
#include "engine/sqlite_db.h"

namespace velk {

enum class ColumnKind { Integer, Real, Text, Blob };

struct RecordColumn {
  std::string name;
  ColumnKind kind;
  bool not_null;
};

// The columns of the records table that a row carries from store to store:
// all but what only means something in the store that holds the row (its
// sequence number, tenant index, payload length cache and whether this
// store's embedder has indexed it).
std::vector<RecordColumn> portable_columns(SqliteDb& db);

// "SELECT <columns>, <also> FROM records WHERE tenant_idx = ? ORDER BY seq":
// one tenant's rows in log order, for RowJson, with one more column
// expression after the columns.
std::string select_rows_sql(const std::vector<RecordColumn>& columns, const std::string& also);
// Writes the row a statement stands on as the members of a JSON object,
// one per line, in column order with "tenant_id" after "event_id" and nulls
// left out. Written directly rather than through values, since an export
// writes every row of a tenant. caused_by is written whole, a long list read
// from its parts on `db`, the statement's connection.
class RowJson {
 public:
  RowJson(const std::vector<RecordColumn>& columns, const std::string& indent);
  // Appends the members of the columns `keep` admits (by position).
  void append(std::string& out, SqliteDb& db, const Statement& s, const std::string& tenant,
              const std::vector<bool>& keep) const;

 private:
  const std::vector<RecordColumn>& columns_;
  size_t caused_by_ = SIZE_MAX;  // the position of caused_by
  std::vector<std::string> prefixes_;  // ",\n<indent>\"name\": " per column
  std::string tenant_prefix_;
};

// Binds the row's values (checked against each column's kind) to an INSERT
// of the columns in order, starting at parameter `first`. Throws ValueError
// naming the column for a value of the wrong kind or a missing value of a
// NOT NULL column.
void bind_row(Statement& s, int first, const std::vector<RecordColumn>& columns, const Object& row);
// "INSERT INTO records(seq, tenant_idx, payload_chars, embedded, <columns>)
// VALUES(?, ?, ?, ?, ...)".
std::string insert_row_sql(const std::vector<RecordColumn>& columns);

// Hex text and back; from_hex throws ValueError on anything else.
std::string from_hex(const std::string& hex);

// The fields the chain covers, read from a row; the row must outlive them.
// Throws ValueError naming the first field that is missing or mistyped.
struct RowChainFields {
  explicit RowChainFields(const Object& row);
  ChainFields fields{};
  std::vector<std::string> tags, caused_by;
};

}  // namespace velk
