// A thin layer over one SQLite connection: prepared statements cached by
// their text, values bound by position, and SQLite failures turned into the
// engine's named errors. Every statement is parameterised; no caller text is
// ever spliced into SQL.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/wal_checkpointer.h"

namespace velk {

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, int64_t v);
  Statement& bind(int i, double v);
  Statement& bind(int i, std::string_view v);
  Statement& bind_blob(int i, const void* data, size_t n);
  Statement& bind_null(int i);

  // Steps once: true while a row is available. Errors throw.
  bool step();
  // Runs a statement that returns no rows, then resets it.
  void run();
  void reset();

  int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string_view text(int col) const;
  std::string_view blob(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope ends, so a thrown error never leaves a
// read transaction open on the connection.
class StatementScope {
 public:
  explicit StatementScope(Statement& s) : s_(s) {}
  ~StatementScope() { s_.reset(); }
  Statement* operator->() { return &s_; }
  Statement& operator*() { return s_; }

 private:
  Statement& s_;
};

// A file as it was opened: its path and identity (device and inode). What
// the path names may change under an open file (its directory removed or
// replaced); the identity does not.
struct OpenedFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  // False once the path names no file, or another file. A path that cannot
  // be looked at for another reason (a directory without search permission)
  // counts as in place: the open file itself is sound. One stat.
  bool in_place() const;
};

class SqliteDb {
 public:
  // Opens (creating when asked) the database file in WAL mode, locked
  // against every other process for as long as it is open, and runs
  // `synchronous_pragma`, a fixed "PRAGMA synchronous=..." statement. The
  // log is checkpointed in the background (engine/wal_checkpointer.h).
  // Every commit first checks that the path still names the file opened
  // (one stat) and fails with StoreGoneError, committing nothing, once it
  // does not: a write into a file that was removed would be acknowledged
  // and then lost.
  SqliteDb(const std::string& path, bool create, const char* synchronous_pragma);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  void exec(const char* sql);
  // The statement for this SQL, prepared once per connection. The cache is
  // keyed by the text's address, so `sql` must be a string literal.
  Statement& prepare(const char* sql);
  sqlite3* handle() { return db_; }
  const OpenedFile& file() const { return file_; }
  // Ends background checkpoints and copies the whole log into the database
  // file, emptying it: for closing.
  void truncate_log();
  // True while the background checkpoint is far behind the log (WalCheckpointer::behind).
  bool log_copy_behind() const { return checkpointer_ && checkpointer_->behind(); }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

  // One call whose changes commit as a whole (see engine/call_once.h).
  // Between begin_call and end_call every Transaction on this connection is
  // a savepoint inside the call's one transaction, begun by the first of
  // them; end_call commits it, with whatever the caller added meanwhile.
  void begin_call();
  bool in_call() const { return in_call_; }
  // True when the call has inserted, updated or deleted any row so far.
  bool call_changed() const;
  // Begins the call's transaction unless it is open already.
  void open_call_transaction();
  // Commits the call's transaction, if one is open, and ends the call.
  // When the commit fails, or the database rolled the transaction back
  // meanwhile, the error passes (with nothing committed).
  void end_call();

 private:
  void check_call_transaction() const;

  OpenedFile file_;
  sqlite3* db_ = nullptr;
  std::unique_ptr<WalCheckpointer> checkpointer_;
  std::unordered_map<const char*, std::unique_ptr<Statement>> statements_;
  bool in_call_ = false;
  bool call_transaction_begun_ = false;
  int64_t changes_at_call_start_ = 0;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back when the scope ends uncommitted.
// Within a call (SqliteDb::begin_call) it is a savepoint instead: its commit
// keeps the changes for the call's own commit.
class Transaction {
 public:
  explicit Transaction(SqliteDb& db);
  ~Transaction();
  void commit();

 private:
  SqliteDb& db_;
  const bool in_call_;
  bool done_ = false;
};

// One read transaction around a run of reads, instead of one per statement:
// each of them would look at the log and the file again. A no-op when the
// connection is inside a transaction already.
class ReadTransaction {
 public:
  explicit ReadTransaction(SqliteDb& db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  SqliteDb& db_;
  bool begun_ = false;
};

// Throws the engine error that matches an SQLite result code.
[[noreturn]] void throw_sqlite_error(sqlite3* db, int rc, const std::string& context);

}  // namespace velk
