// write: word lists, importance, idempotency, causal parents, the clock and
// the per-tenant hash chain.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <map>

#include "engine/chain_hash.h"
#include "engine/string_list_codec.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

// Each test gets a fresh TempDir and an OndrelDB opened on it. The write helper fills in tenant
// "t" and a minimal payload, so a test passes only the arguments it is checking.
class WriteTest : public ::testing::Test {
 protected:
  // Takes kwargs by value, so the defaults added here never change the caller's object. Returns
  // whatever "write" returns, which is the new or deduplicated event id.
  Value write(Object kwargs) {
    if (!kwargs.contains("tenant_id")) kwargs.set("tenant_id", "t");
    if (!kwargs.contains("payload")) kwargs.set("payload", "{\"content\": \"x\"}");
    return db.call("write", {}, kwargs);
  }
  // Reads a record back by id within tenant "t", so it only finds records written with the default
  // tenant.
  Value record(const Value& id) { return db.call("get_scoped", {id, "t"}); }

  TempDir dir;
  // dir is declared before db, so the directory exists before the database opens and is destroyed
  // only after db.
  OndrelDB db{dir.path()};
};

TEST_F(WriteTest, ScopeAndMemoryTypeOutsideTheirListsNameTheAllowedWords) {
  EXPECT_EQ(
      error_of([&] {
        write({{"scope", "team"}});
      }),
      "ValueError: invalid scope 'team': expected one of 'user', 'workspace', 'org', 'public_template'");
  EXPECT_EQ(error_of([&] {
              write({{"mem_type", "forever"}});
            }),
            "ValueError: invalid mem_type 'forever': expected one of 'ephemeral', 'session', 'long_term', "
            "'artifact'");
  for (const char* scope : {"user", "workspace", "org", "public_template"})
    EXPECT_EQ(record(write({{"scope", scope}})).get("scope")->as_str(), scope);
  for (const char* type : {"ephemeral", "session", "long_term", "artifact"})
    EXPECT_EQ(record(write({{"mem_type", type}})).get("mem_type")->as_str(), type);
  // Eight records: four scopes and four mem_types. The two rejected writes stored nothing.
  EXPECT_EQ(db.stats().find("total_events")->as_int(), 8);
}

TEST_F(WriteTest, ImportanceDefaultsToOneHalfAndIsClampedIntoZeroToOne) {
  struct Case {
    Value hint;
    double stored;
  } cases[] = {{Value(), 0.5}, {0.25, 0.25}, {-3.0, 0.0}, {7.5, 1.0}, {1, 1.0}, {0.0, 0.0}};
  for (const Case& c : cases) {
    Value r = record(write({{"importance_hint", c.hint}}));
    EXPECT_DOUBLE_EQ(r.get("importance")->as_double(), c.stored) << to_json(c.hint);
  }
}

TEST_F(WriteTest, RepeatedIdempotencyKeyReturnsTheFirstIdAndStoresNothing) {
  Value first = write({{"idempotency_key", "k1"}});
  Value again = write({{"idempotency_key", "k1"}});
  // The repeated key gets back the first id, and the record count stays at one.
  EXPECT_EQ(first, again);
  EXPECT_EQ(db.stats().find("total_events")->as_int(), 1);
  // The key belongs to its tenant: another tenant may use it.
  Value other = write({{"tenant_id", "u"}, {"idempotency_key", "k1"}});
  // Tenant "u" gets its own record with the same key, which brings the total to 2.
  EXPECT_NE(other, first);
  // Same key, different payload: a conflict, and still nothing stored.
  std::string err = error_of([&] {
    write({{"idempotency_key", "k1"}, {"payload", "{\"content\": \"y\"}"}});
  });
  // The error text starts with the error's name before the first colon and includes the id the key
  // already belongs to.
  EXPECT_EQ(err.substr(0, err.find(':')), "IdempotencyConflictError");
  EXPECT_NE(err.find(first.as_str()), std::string::npos);
  EXPECT_EQ(db.stats().find("total_events")->as_int(), 2);
  // No key, or an empty one, never deduplicates.
  EXPECT_NE(write({}), write({}));
  EXPECT_NE(write({{"idempotency_key", ""}}), write({{"idempotency_key", ""}}));
}

TEST_F(WriteTest, EventIdsAreVersionFourUuidsAndClockTimesStrictlyIncrease) {
  int64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    Value id = write({});
    const std::string& s = id.as_str();
    // A 36-character UUID: index 14 holds the version digit 4, and index 19 holds a variant
    // character from 8, 9, a or b.
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
    int64_t packed = record(id).get("write_ts_packed")->as_int();
    // Strictly greater across 50 writes in a row, so no two records share a packed clock value.
    EXPECT_GT(packed, last);
    last = packed;
  }
}

TEST_F(WriteTest, PayloadThatIsNotTextIsStoredAsItsJson) {
  Value id = write({{"payload", Object{{"b", 2}, {"a", List{1, "x"}}}}});
  // Keys keep their insertion order, b before a, and the JSON uses ", " and ": " as separators.
  EXPECT_EQ(record(id).get("payload")->as_str(), "{\"b\": 2, \"a\": [1, \"x\"]}");
}

TEST_F(WriteTest, WrongWriteArgumentsAreRefusedBeforeAnythingIsStored) {
  EXPECT_EQ(error_of([&] { write({{"tenant_id", ""}}); }), "ValueError: tenant_id must not be empty");
  EXPECT_EQ(error_of([&] {
              write({{"tags", List{"a", 3}}});
            }),
            "TypeError: write() argument 'tags' must be a list of str, item 1 is int");
  EXPECT_EQ(error_of([&] {
              write({{"caused_by", List{Value()}}});
            }),
            "TypeError: write() argument 'caused_by' must be a list of str, item 0 is NoneType");
  // Zero records: all three writes were refused before any row was stored.
  EXPECT_EQ(db.stats().find("total_events")->as_int(), 0);
}

// Recomputes each tenant's chain from the stored records. A record written
// with the chain turned off has no hash, and the chain resumes after it.
TEST_F(WriteTest, EachTenantsChainLinksEveryHashedRecordToTheOneBefore) {
  // Six writes alternate between tenants b and a. The fourth write (i == 3, tenant a) carries a
  // key, so the chain covers records with and without one.
  for (int i = 0; i < 6; ++i) {
    std::string tenant = i % 2 ? "a" : "b";
    write({{"tenant_id", tenant},
           {"tags", List{"t" + std::to_string(i)}},
           {"idempotency_key", i == 3 ? Value("key") : Value()}});
  }
  // Closes the database so it can be reopened on the same directory with other options.
  db.close();
  {
    OndrelDB off(dir.path(), {{"chain_hash", false}});
    off.call("write", {}, {{"tenant_id", "a"}, {"payload", "{\"unchained\": true}"}});
    EXPECT_FALSE(off.stats().find("chain_hash")->as_bool());
  }
  {
    // With the chain back on, the new record links to tenant a's last hashed record and skips over
    // the unhashed one.
    OndrelDB on(dir.path());
    on.call("write", {}, {{"tenant_id", "a"}, {"payload", "{\"chained\": true}"}});
  }
  // The stored chain hashes, read straight from the database file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/memory.db").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      raw,
      "SELECT event_id, t.name, scope, mem_type, payload, tags, caused_by, importance, actor, ts_ms, "
      "hlc, idempotency_key, chain_hash FROM records JOIN tenants t ON t.idx = tenant_idx ORDER BY seq",
      -1, &st, nullptr);
  // head holds the last digest for each tenant. A tenant's first record reads a
  // default-constructed Digest, which is the start value the chain must use.
  std::map<std::string, Digest> head;
  int rows = 0, unhashed = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // An empty chain_hash column marks the unchained record. It is skipped without moving head, so
    // the next hash is checked against the record before it.
    if (sqlite3_column_bytes(st, 12) == 0) {
      ++unhashed;
      continue;
    }
    auto text = [&](int c) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c))); };
    std::vector<std::string> tags = decode_string_list(text(5)), parents = decode_string_list(text(6));
    std::string tenant = text(1), id = text(0), scope = text(2), type = text(3), payload = text(4),
                actor = text(8);
    std::optional<std::string> key;
    if (sqlite3_column_type(st, 11) != SQLITE_NULL) key = text(11);
    // The fields are built in column order. idempotency_key starts empty and is set only when the
    // column is not NULL.
    ChainFields f{id,
                  tenant,
                  scope,
                  type,
                  payload,
                  &tags,
                  &parents,
                  sqlite3_column_double(st, 7),
                  actor,
                  sqlite3_column_int64(st, 9),
                  sqlite3_column_int64(st, 10),
                  std::nullopt};
    if (key) f.idempotency_key = *key;
    Digest expected = chain_hash(head[tenant], f);
    ASSERT_EQ(sqlite3_column_bytes(st, 12), 32);
    EXPECT_EQ(std::memcmp(sqlite3_column_blob(st, 12), expected.data(), 32), 0) << id;
    head[tenant] = expected;
    ++rows;
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  // Seven hashed rows (the six first writes plus the final chained one) and one unhashed row.
  EXPECT_EQ(rows, 7);
  EXPECT_EQ(unhashed, 1);
}

}  // namespace
}  // namespace velk::testing
