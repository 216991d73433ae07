#include "engine/sqlite_db.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "engine/engine_errors.h"

namespace velk {

void throw_sqlite_error(sqlite3* db, int rc, const std::string& context) {
  std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string message = context + ": " + detail;
  if (rc == SQLITE_CONSTRAINT_COMMITHOOK) {
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    throw engine_error::store_gone(file ? file : "");
  }
  switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      throw engine_error::store_corrupt(message);
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
      throw OSError(message);
    default:
      throw RuntimeError(message);
  }
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) throw_sqlite_error(db, rc, "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int i, int64_t v) {
  sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Statement& Statement::bind(int i, double v) {
  sqlite3_bind_double(stmt_, i, v);
  return *this;
}

Statement& Statement::bind(int i, std::string_view v) {
  sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind_blob(int i, const void* data, size_t n) {
  sqlite3_bind_blob64(stmt_, i, data, n, SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int i) {
  sqlite3_bind_null(stmt_, i);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(stmt_);
  throw_sqlite_error(db_, rc, "step");
}

void Statement::run() {
  StatementScope scope(*this);
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string_view Statement::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), n) : std::string_view();
}

std::string_view Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

namespace {

// Takes a lock on the database file that keeps every other process out for
// as long as the file is open here, while the connections of this process
// share the WAL index in its memory: commits take no file locks, and the
// checkpointer's connection works beside the writer's.
constexpr const char* kVfs = "unix-excl";

// SQLite's commit hook: a non-zero answer turns the commit into a rollback.
int refuse_if_moved(void* file) { return static_cast<const OpenedFile*>(file)->in_place() ? 0 : 1; }

}  // namespace

SqliteDb::SqliteDb(const std::string& path, bool create, const char* synchronous_pragma) : file_{path} {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, kVfs);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw OSError("cannot open " + path + ": " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  try {
    // The file SQLite has just opened; nothing else opens the store's
    // database while the store's lock is held.
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) throw OSError("cannot open " + path + ": " + std::strerror(errno));
    file_.device = st.st_dev;
    file_.inode = st.st_ino;
    sqlite3_commit_hook(db_, refuse_if_moved, &file_);
    exec("PRAGMA journal_mode=WAL");
    exec(synchronous_pragma);
    exec("PRAGMA temp_store=MEMORY");
    checkpointer_ = std::make_unique<WalCheckpointer>(path, kVfs);
    if (!file_.in_place()) throw OSError("cannot open " + path + ": it was moved while being opened");
    checkpointer_->attach(db_);
  } catch (...) {
    checkpointer_.reset();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteDb::~SqliteDb() {
  statements_.clear();
  // Closed first, so that the last connection to close is the one that
  // empties and removes the log.
  checkpointer_.reset();
  if (db_) sqlite3_close(db_);
}

void SqliteDb::truncate_log() {
  checkpointer_->stop();
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

bool OpenedFile::in_place() const {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
  return st.st_dev == device && st.st_ino == inode;
}

void SqliteDb::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    sqlite3_free(err);
    throw_sqlite_error(db_, rc, "exec");
  }
}

Statement& SqliteDb::prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return *it->second;
  auto stmt = std::make_unique<Statement>(db_, sql);
  Statement& ref = *stmt;
  statements_.emplace(sql, std::move(stmt));
  return ref;
}

void SqliteDb::begin_call() {
  in_call_ = true;
  call_transaction_begun_ = false;
  changes_at_call_start_ = sqlite3_total_changes64(db_);
}

bool SqliteDb::call_changed() const { return sqlite3_total_changes64(db_) != changes_at_call_start_; }

// SQLite rolls a whole transaction back on some errors (a full disk, an I/O
// error), taking with it steps of the call that the caller already counts
// as done: that must never pass for a clean end.
void SqliteDb::check_call_transaction() const {
  if (call_transaction_begun_ && sqlite3_get_autocommit(db_)) {
    throw OSError("the call's transaction was rolled back by the database");
  }
}

void SqliteDb::open_call_transaction() {
  check_call_transaction();
  if (!sqlite3_get_autocommit(db_)) return;
  prepare("BEGIN IMMEDIATE").run();
  call_transaction_begun_ = true;
}

void SqliteDb::end_call() {
  in_call_ = false;
  check_call_transaction();
  if (sqlite3_get_autocommit(db_)) return;
  try {
    prepare("COMMIT").run();
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

Transaction::Transaction(SqliteDb& db) : db_(db), in_call_(db.in_call()) {
  if (!in_call_) {
    db_.prepare("BEGIN IMMEDIATE").run();
    return;
  }
  db_.open_call_transaction();
  db_.prepare("SAVEPOINT call_step").run();
}

Transaction::~Transaction() {
  if (done_) return;
  sqlite3* db = db_.handle();
  if (in_call_) {
    sqlite3_exec(db, "ROLLBACK TO call_step; RELEASE call_step", nullptr, nullptr, nullptr);
  } else {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  db_.prepare(in_call_ ? "RELEASE call_step" : "COMMIT").run();
  done_ = true;
}

ReadTransaction::ReadTransaction(SqliteDb& db) : db_(db) {
  if (!sqlite3_get_autocommit(db_.handle())) return;
  db_.prepare("BEGIN").run();
  begun_ = true;
}

// Ending a transaction that only read gives nothing back to lose. The
// COMMIT is a kept statement, as BEGIN is, rather than parsed each time.
ReadTransaction::~ReadTransaction() {
  if (!begun_ || sqlite3_get_autocommit(db_.handle())) return;
  try {
    db_.prepare("COMMIT").run();
  } catch (...) {
    // A destructor can report nothing; a read-only COMMIT fails only with the connection.
  }
}

}  // namespace velk
