// A list too long for its record's row (a summary names every record it
// covers) is kept apart, in list_parts, a slice of its stored text per row;
// the record's column holds a marker naming it instead. SQLite writes a row
// whole on every update, so each mark on such a record (deleted,
// superseded, rehearsed) would otherwise rewrite the whole list under the
// store lock.
//
// A list's parts are written before its record, in commits of their own,
// and the list stays in lists_pending until the commit that brings in the
// record owning it: a list no record came to own (a crash, a failed write)
// is removed by the next open. Readers take a column through stored_list,
// which gives back the list's text byte for byte, so what decodes it (the
// chain hash among them) sees no difference.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/sqlite_db.h"

namespace velk {

// A list whose stored text is longer than this many bytes is kept in parts.
// Tests lower it.
inline std::atomic<size_t> long_list_bytes{size_t{1} << 20};

// How many bytes of a list one part holds. Tests lower it.
inline std::atomic<size_t> list_part_bytes{size_t{256} << 10};

inline bool is_long_list(std::string_view text) { return text.size() > long_list_bytes.load(); }

// The marker a record's column holds for the list `id` of `bytes` bytes: a
// JSON object, never a list, so a reader that missed stored_list fails
// loudly instead of reading an empty list.
std::string list_marker(int64_t id, size_t bytes);

// What a marker names: its list and the list's length in bytes.
struct ListMarker {
  int64_t id = 0;
  size_t bytes = 0;
};
// The marker a record's column holds, or none when it holds its list.
std::optional<ListMarker> list_marker_of(std::string_view column);
// Appends part number `part` of the list to `out`; false when it has none.
bool append_list_part(SqliteDb& db, int64_t id, int64_t part, std::string& out);
// StoreCorruptError unless `joined` is the marker's whole list.
void check_whole_list(const ListMarker& marker, const std::string& joined);

// The list text a record's column stands for: the column itself, or for a
// marker the list's parts joined into `joined`. StoreCorruptError when
// parts are missing.
std::string_view stored_list(SqliteDb& db, std::string_view column, std::string& joined);

// A new list, pending until the record that owns it commits. In a
// transaction.
int64_t new_long_list(SqliteDb& db);
// Appends the list's part number `part`. In a transaction.
void add_list_part(SqliteDb& db, int64_t id, int64_t part, std::string_view bytes);
// Ends the list's pending state: in the transaction of its record.
void own_long_list(SqliteDb& db, int64_t id);
// Whether the list is still waiting for a record.
bool list_pending(SqliteDb& db, int64_t id);
// Removes up to `parts` parts of the pending list `id`, and the list itself
// once none is left; true when it is gone. In a transaction.
bool drop_list_parts(SqliteDb& db, int64_t id, int64_t parts);
// Keeps a long list in parts, all in the current transaction, owned at
// once; returns its marker. For a record that comes with its list whole
// (an import).
std::string keep_long_list(SqliteDb& db, std::string_view text);
// Removes the list a record's column names, if it names one: for a record
// that goes from the store. In a transaction.
void drop_named_list(SqliteDb& db, std::string_view column);
// Removes every pending list: an open's cleanup after a crash.
void drop_pending_lists(SqliteDb& db);

}  // namespace velk
