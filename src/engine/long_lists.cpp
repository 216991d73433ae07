/*
 * Keeps a long list outside its record's row, as numbered parts in list_parts, while the record's
 * column holds a marker of the form {"list_parts":ID,"bytes":N}, which list_marker writes and
 * read_marker parses. A new list has a row in lists_pending until own_long_list removes it, and
 * drop_pending_lists clears at open whatever stayed pending. Readers pass a column through
 * stored_list, which returns a plain column untouched and joins a marker's parts in part order,
 * checking the total length against the marker.
 */
#include "engine/long_lists.h"

#include <charconv>

#include "engine/engine_errors.h"

namespace velk {
namespace {

// A column that starts with this exact text is taken for a marker; the full marker has no spaces
// and ends right after its byte count.
constexpr std::string_view kMarkerStart = "{\"list_parts\":";
constexpr std::string_view kMarkerBytes = ",\"bytes\":";

// Reads a decimal number at `text`'s start and moves past it.
bool read_number(std::string_view& text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

bool read_marker(std::string_view text, uint64_t& id, uint64_t& bytes) {
  if (text.substr(0, kMarkerStart.size()) != kMarkerStart) return false;
  text.remove_prefix(kMarkerStart.size());
  if (!read_number(text, id) || text.substr(0, kMarkerBytes.size()) != kMarkerBytes) return false;
  text.remove_prefix(kMarkerBytes.size());
  // Anything after the byte count but the closing brace, even a space, makes the marker
  // unreadable.
  return read_number(text, bytes) && text == "}";
}

}  // namespace

std::string list_marker(int64_t id, size_t bytes) {
  return std::string(kMarkerStart) + std::to_string(id) + std::string(kMarkerBytes) + std::to_string(bytes) + "}";
}

std::optional<ListMarker> list_marker_of(std::string_view column) {
  if (column.substr(0, kMarkerStart.size()) != kMarkerStart) return std::nullopt;
  uint64_t id = 0, bytes = 0;
  // A column that begins like a marker but doesn't parse is reported as corruption rather than
  // read as a list; only its first 64 bytes go into the message.
  if (!read_marker(column, id, bytes))
    throw engine_error::store_corrupt("a record names its list as " + std::string(column.substr(0, 64)));
  return ListMarker{static_cast<int64_t>(id), static_cast<size_t>(bytes)};
}

bool append_list_part(SqliteDb& db, int64_t id, int64_t part, std::string& out) {
  Statement& s = db.prepare("SELECT bytes FROM list_parts WHERE list_id = ? AND part = ?");
  StatementScope scope(s);
  s.bind(1, id).bind(2, part);
  if (!s.step()) return false;
  out += s.blob(0);
  return true;
}

void check_whole_list(const ListMarker& marker, const std::string& joined) {
  if (joined.size() != marker.bytes)
    throw engine_error::store_corrupt("list " + std::to_string(marker.id) + " holds " +
                                      std::to_string(joined.size()) + " of its " + std::to_string(marker.bytes) +
                                      " bytes");
}

std::string_view stored_list(SqliteDb& db, std::string_view column, std::string& joined) {
  const std::optional<ListMarker> marker = list_marker_of(column);
  // A plain column comes back as is, so the returned view points into `column`; for a marker it
  // points into `joined`, which must outlive it.
  if (!marker) return column;
  joined.clear();
  joined.reserve(marker->bytes);
  Statement& s = db.prepare("SELECT bytes FROM list_parts WHERE list_id = ? ORDER BY part");
  StatementScope scope(s);
  s.bind(1, marker->id);
  while (s.step()) joined += s.blob(0);
  // A missing part shows as a short total: a marker of 600 bytes whose parts join to 344 bytes
  // throws here.
  check_whole_list(*marker, joined);
  return joined;
}

// Past every id in use, owned or pending, so that a new list never meets
// the parts of an old one.
int64_t new_long_list(SqliteDb& db) {
  // With both tables empty this yields 1; with list_parts reaching id 4 and lists_pending holding
  // 6, it yields 7.
  Statement& s = db.prepare(
      "SELECT max(coalesce((SELECT max(list_id) FROM list_parts), 0), "
      "coalesce((SELECT max(list_id) FROM lists_pending), 0)) + 1");
  int64_t id = 0;
  {
    StatementScope scope(s);
    s.step();
    id = s.int64(0);
  }
  db.prepare("INSERT INTO lists_pending(list_id) VALUES(?)").bind(1, id).run();
  return id;
}

void add_list_part(SqliteDb& db, int64_t id, int64_t part, std::string_view bytes) {
  db.prepare("INSERT INTO list_parts(list_id, part, bytes) VALUES(?, ?, ?)")
      .bind(1, id)
      .bind(2, part)
      .bind_blob(3, bytes.data(), bytes.size())
      .run();
}

std::string keep_long_list(SqliteDb& db, std::string_view text) {
  const int64_t id = new_long_list(db);
  const size_t part_bytes = list_part_bytes.load();
  int64_t part = 0;
  // The part size is read once, so every part but the last has the same length: 600 KiB at 256 KiB
  // per part gives parts 0, 1 and 2 of 256, 256 and 88 KiB.
  for (size_t at = 0; at < text.size(); at += part_bytes) add_list_part(db, id, part++, text.substr(at, part_bytes));
  own_long_list(db, id);
  return list_marker(id, text.size());
}

void own_long_list(SqliteDb& db, int64_t id) {
  db.prepare("DELETE FROM lists_pending WHERE list_id = ?").bind(1, id).run();
}

bool list_pending(SqliteDb& db, int64_t id) {
  Statement& s = db.prepare("SELECT 1 FROM lists_pending WHERE list_id = ?");
  StatementScope scope(s);
  s.bind(1, id);
  return s.step();
}

bool drop_list_parts(SqliteDb& db, int64_t id, int64_t parts) {
  // Only the lowest-numbered `parts` parts go, so repeated calls remove a list from its front in
  // bounded batches.
  db.prepare(
        "DELETE FROM list_parts WHERE list_id = ?1 AND part IN "
        "(SELECT part FROM list_parts WHERE list_id = ?1 ORDER BY part LIMIT ?2)")
      .bind(1, id)
      .bind(2, parts)
      .run();
  Statement& left = db.prepare("SELECT 1 FROM list_parts WHERE list_id = ?");
  {
    StatementScope scope(left);
    left.bind(1, id);
    if (left.step()) return false;
  }
  // The pending row goes only once no part is left, so a list removed over several calls stays
  // pending throughout and an interrupted removal is finished by the next open's
  // drop_pending_lists.
  db.prepare("DELETE FROM lists_pending WHERE list_id = ?").bind(1, id).run();
  return true;
}

void drop_named_list(SqliteDb& db, std::string_view column) {
  uint64_t id = 0, bytes = 0;
  // Unlike list_marker_of, an absent or unreadable marker is passed over without an error; an
  // owned list has no pending row left, so only its parts are deleted.
  if (!read_marker(column, id, bytes)) return;
  db.prepare("DELETE FROM list_parts WHERE list_id = ?").bind(1, static_cast<int64_t>(id)).run();
}

void drop_pending_lists(SqliteDb& db) {
  // Most opens find nothing pending, and then write nothing: a write at
  // open would leave its pages in the log, where every later read looks.
  {
    Statement& s = db.prepare("SELECT 1 FROM lists_pending LIMIT 1");
    StatementScope scope(s);
    if (!s.step()) return;
  }
  Transaction tx(db);
  db.exec("DELETE FROM list_parts WHERE list_id IN (SELECT list_id FROM lists_pending); DELETE FROM lists_pending");
  tx.commit();
}

}  // namespace velk
