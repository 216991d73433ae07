#include "engine/sqlite_db.h"

#include <gtest/gtest.h>

#include "engine_test_support.h"

namespace velk {
namespace {

using testing::TempDir;

int64_t count_rows(SqliteDb& db) {
  Statement& s = db.prepare("SELECT count(*) FROM t");
  StatementScope scope(s);
  s.step();
  return s.int64(0);
}

// A read transaction leaves the connection as it found it: free for the next
// writer when it began one, and still inside the writer's transaction (which
// it must neither commit nor end) when it ran within one.
TEST(ReadTransaction, EndsOnlyWhatItBegan) {
  TempDir dir;
  SqliteDb db(dir.sub("t.db"), true, "PRAGMA synchronous=NORMAL");
  db.exec("CREATE TABLE t (x INTEGER)");
  {
    ReadTransaction reads(db);
    EXPECT_EQ(count_rows(db), 0);
    EXPECT_FALSE(sqlite3_get_autocommit(db.handle()));
  }
  EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));

  {
    Transaction write(db);
    db.prepare("INSERT INTO t VALUES (1)").run();
    {
      ReadTransaction reads(db);
      EXPECT_EQ(count_rows(db), 1);
    }
    EXPECT_FALSE(sqlite3_get_autocommit(db.handle()));
    // Left uncommitted: the write rolls back at the end of its scope.
  }
  EXPECT_EQ(count_rows(db), 0);
}

// An error inside still ends the transaction, so later writes can begin.
TEST(ReadTransaction, EndsWhenAReadThrows) {
  TempDir dir;
  SqliteDb db(dir.sub("t.db"), true, "PRAGMA synchronous=NORMAL");
  db.exec("CREATE TABLE t (x INTEGER)");
  try {
    ReadTransaction reads(db);
    count_rows(db);
    db.exec("SELECT * FROM missing_table");
    FAIL() << "the read should have failed";
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
  Transaction write(db);
  db.prepare("INSERT INTO t VALUES (1)").run();
  write.commit();
  EXPECT_EQ(count_rows(db), 1);
}

}  // namespace
}  // namespace velk
