// The catalog snapshot saved at a clean close: an open from it answers as a
// full rebuild from the records does, replays records appended after it,
// and never trusts a snapshot that is torn, corrupted, foreign or stale.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "engine_test_support.h"

namespace velk::testing {
namespace {

const std::vector<std::string> kTenants = {"alpha", "beta", "gamma"};
const std::vector<std::string> kQueries = {"release train schedule", "database migration notes",
                                           "topic 3 deploy", "pinned reminder about keys"};

// Drops what depends on the moment of the call rather than the store.
Value timeless(const Value& v) {
  if (v.is_list()) {
    List out;
    for (const Value& e : v.as_list()) out.push_back(timeless(e));
    return out;
  }
  if (!v.is_object()) return v;
  Object out;
  for (const auto& [key, value] : v.as_object())
    if (key.find("recency") == std::string::npos && key.find("score") == std::string::npos)
      out.set(key, timeless(value));
  return out;
}

// What a client can observe of the store, apart from call counters and times.
std::string observable(OndrelDB& db, const std::vector<std::string>& ids) {
  Object all;
  for (const std::string& t : kTenants) {
    for (const std::string& q : kQueries) all.set(t + " recall " + q, timeless(recall(db, t, q)));
    all.set(t + " recent", db.call("query", {}, {{"tenant_id", t}, {"limit", 1000}}));
    all.set(t + " chain", db.call("recall_consistency_check", {}, {{"tenant_id", t}}));
  }
  for (const std::string& id : ids)
    for (const std::string& t : kTenants) all.set(id + " in " + t, db.call("get_scoped", {id, t}));
  Object stats = db.stats();
  for (const char* key : {"total_events", "causal_roots", "tenants", "live_events", "deleted_events",
                          "revoked_events", "superseded_events", "pinned_events", "distinct_tags",
                          "hlc_high_water_packed"})
    all.set(std::string("stats ") + key, *stats.find(key));
  return to_json(all);
}

// A store with several tenants, tags, causes, idempotency keys, deletes,
// supersessions, a revocation and feedback; returns its event ids.
std::vector<std::string> fill(OndrelDB& db, int per_tenant) {
  std::vector<std::string> ids;
  for (const std::string& t : kTenants) {
    std::string parent;
    for (int i = 0; i < per_tenant; ++i) {
      List tags{"topic" + std::to_string(i % 3)};
      if (i % 11 == 0) tags.push_back("pinned");
      List causes;
      if (!parent.empty() && i % 4 != 0) causes.push_back(parent);
      std::string text = "note " + std::to_string(i) + " of " + t + " about topic " + std::to_string(i % 7) +
                         (i % 2 ? " release train schedule" : " database migration notes");
      parent = remember(db, t, text, tags, causes);
      ids.push_back(parent);
    }
  }
  db.call("write", {},
          {{"tenant_id", "alpha"}, {"payload", to_json(Object{{"content", "keyed pinned reminder about keys"}})},
           {"idempotency_key", "k-1"}, {"caused_by", List{"an-id-not-stored-yet"}}});
  db.call("soft_delete", {ids[1]});
  db.call("supersede", {ids[2], ids[3]});
  db.call("revoke", {ids[per_tenant + 1]});
  db.call("recall_feedback", {},
          {{"tenant_id", "alpha"}, {"query", "release train"}, {"used_event_ids", List{ids[5]}},
           {"unused_event_ids", List{ids[7]}}});
  return ids;
}

std::string snapshot_path(const TempDir& dir) { return dir.sub("catalog.snapshot"); }

// Opens the store without its feature log, so that how many records the
// open had to analyze tells whether it took the snapshot (only the records
// after it) or rebuilt (all of them); returns that count and what it shows.
std::pair<int64_t, std::string> open_bare(const TempDir& dir, const std::vector<std::string>& ids) {
  ::unlink(dir.sub("index-features.bin").c_str());
  OndrelDB db(dir.path());
  int64_t analyzed = db.stats().find("features_rebuilt_at_open")->as_int();
  return {analyzed, observable(db, ids)};
}

// What a full rebuild shows, leaving the snapshot in place for later opens.
std::string rebuilt(const TempDir& dir, const std::vector<std::string>& ids) {
  std::string saved = slurp(snapshot_path(dir));
  ::unlink(snapshot_path(dir).c_str());
  std::string shown;
  {
    OndrelDB db(dir.path());
    shown = observable(db, ids);
  }
  spit(snapshot_path(dir), saved);
  return shown;
}

class CatalogSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OndrelDB db(dir.path());
    ids = fill(db, 40);
    total = db.stats().find("total_events")->as_int();
  }

  TempDir dir;
  std::vector<std::string> ids;
  int64_t total = 0;
};

TEST_F(CatalogSnapshotTest, AnOpenFromTheSnapshotAnswersAsARebuild) {
  struct stat st;
  ASSERT_EQ(stat(snapshot_path(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string expected = rebuilt(dir, ids);
  auto [analyzed, shown] = open_bare(dir, ids);
  EXPECT_EQ(analyzed, 0);
  EXPECT_EQ(shown, expected);
  // And again from the snapshot that open saved, after more writes.
  {
    OndrelDB db(dir.path());
    ids.push_back(remember(db, "beta", "one more release train note", {"topic1"}, {ids[45]}));
    db.call("soft_delete", {ids[46]});
  }
  expected = rebuilt(dir, ids);
  auto [again, shown_again] = open_bare(dir, ids);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(shown_again, expected);
}

TEST_F(CatalogSnapshotTest, ASnapshotThatDoesNotMatchTheRecordsIsNeverTrusted) {
  std::string good = slurp(snapshot_path(dir));
  std::string foreign;
  {
    TempDir other;
    { OndrelDB db(other.path()); fill(db, 40); }
    foreign = slurp(snapshot_path(other));
  }
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"torn", [&] { spit(snapshot_path(dir), good.substr(0, good.size() * 2 / 3)); }},
      {"header only", [&] { spit(snapshot_path(dir), good.substr(0, 32)); }},
      {"grown by a byte", [&] { spit(snapshot_path(dir), good + "x"); }},
      {"a header stating an absurd size",
       [&] {
         std::string bad = good;
         const uint64_t size = uint64_t{1} << 62;
         std::memcpy(bad.data() + 16, &size, sizeof size);
         spit(snapshot_path(dir), bad);
       }},
      {"one byte flipped",
       [&] {
         std::string bad = good;
         bad[bad.size() / 2] ^= 0x10;
         spit(snapshot_path(dir), bad);
       }},
      {"another store's", [&] { spit(snapshot_path(dir), foreign); }},
      {"where the tenants start, moved in the header",
       [&] {
         std::string bad = good;
         uint64_t at;
         std::memcpy(&at, bad.data() + 32, sizeof at);
         at += 1;
         std::memcpy(bad.data() + 32, &at, sizeof at);
         spit(snapshot_path(dir), bad);
       }},
      {"stale: a record changed",
       [&] { tamper(dir.path(), "UPDATE records SET importance_now = 0.99 WHERE seq = 9"); }},
      {"stale: a record deleted", [&] { tamper(dir.path(), "DELETE FROM records WHERE seq = 12"); }},
      {"stale: a tenant renamed", [&] { tamper(dir.path(), "UPDATE tenants SET name = 'delta' WHERE name = 'gamma'"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(snapshot_path(dir), good);
    c.spoil();
    std::string expected = rebuilt(dir, ids);
    auto [analyzed, shown] = open_bare(dir, ids);
    EXPECT_EQ(analyzed, count_rows(dir.path(), "SELECT count(*) FROM records"));
    EXPECT_EQ(shown, expected);
    good = slurp(snapshot_path(dir));  // the snapshot that open saved, trusted from here on
  }
}

// Starts `work` in a child process that writes to the descriptor it is
// given; returns the child's pid and the reading end.
std::pair<pid_t, int> fork_writer(const std::function<void(int fd)>& work) {
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    work(pipefd[1]);
    _exit(0);
  }
  close(pipefd[1]);
  return {child, pipefd[0]};
}

// Runs `work` in a child process that reports acknowledged ids, one a line,
// and kills it `ms` after it has reported `n` (whatever its speed; at most a
// minute is waited for them); returns every id it reported.
std::vector<std::string> killed_after(size_t n, int ms, const std::function<void(int fd)>& work) {
  auto [child, out] = fork_writer(work);
  std::string reported;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (static_cast<size_t>(std::count(reported.begin(), reported.end(), '\n')) < n &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{out, POLLIN, 0};
    if (poll(&ready, 1, 100) > 0 && !read_some(out, reported)) break;
  }
  usleep(static_cast<useconds_t>(ms) * 1000);
  kill(child, SIGKILL);
  while (read_some(out, reported)) {
  }
  std::vector<std::string> ids = lines_of(reported);
  close(out);
  int status = 0;
  waitpid(child, &status, 0);
  return ids;
}

void report(int fd, const std::string& id) {
  std::string line = id + "\n";
  if (write(fd, line.data(), line.size()) < 0) _exit(1);
}

// Runs `work` in a child process; returns what it wrote to the descriptor
// it was given.
std::string in_child(const std::function<void(int fd)>& work) {
  auto [child, fd] = fork_writer(work);
  std::string out;
  while (read_some(fd, out)) {
  }
  close(fd);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// A snapshot far longer than its header states (a sparse file, as
// `truncate` leaves one) is passed over on its size alone: the open
// rebuilds, and what it takes in memory stays far below the file's size.
TEST_F(CatalogSnapshotTest, ASnapshotLongerThanItsHeaderStatesIsNotRead) {
  const std::string expected = rebuilt(dir, ids);
  constexpr off_t kGrown = off_t{1} << 30;
  ASSERT_EQ(::truncate(snapshot_path(dir).c_str(), kGrown), 0);
  const std::vector<std::string> out = lines_of(in_child([&](int fd) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto [analyzed, shown] = open_bare(dir, ids);
    getrusage(RUSAGE_SELF, &after);
    report(fd, std::to_string(analyzed));
    report(fd, std::to_string(after.ru_maxrss - before.ru_maxrss));
    report(fd, shown);
  }));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::stoll(out[0]), count_rows(dir.path(), "SELECT count(*) FROM records"));
  EXPECT_LT(std::stoll(out[1]), 256 << 10) << "KiB taken by the open beyond what the process held";
  EXPECT_EQ(out[2], expected);
  struct stat st;
  ASSERT_EQ(stat(snapshot_path(dir).c_str(), &st), 0);
  EXPECT_LT(st.st_size, kGrown) << "the close saved a snapshot of the store's own size";
}

TEST_F(CatalogSnapshotTest, RecordsWrittenAfterTheSnapshotByAKilledProcessAreReplayed) {
  std::vector<std::string> written = killed_after(10, 0, [&](int fd) {
    OndrelDB db(dir.path());
    for (int i = 0;; ++i) report(fd, remember(db, kTenants[i % 3], "after the snapshot " + std::to_string(i)));
  });
  ASSERT_GE(written.size(), 10u);
  int64_t rows = count_rows(dir.path(), "SELECT count(*) FROM records");
  ids.insert(ids.end(), written.begin(), written.end());
  std::string expected = rebuilt(dir, ids);
  std::string saved = slurp(snapshot_path(dir));
  {
    // Their features come from the log's entries after the snapshot; the
    // kill may have come between a commit and its entry.
    OndrelDB db(dir.path());
    EXPECT_LE(db.stats().find("features_rebuilt_at_open")->as_int(), 1);
    EXPECT_EQ(observable(db, ids), expected);
  }
  spit(snapshot_path(dir), saved);  // the close saved one covering them
  auto [analyzed, shown] = open_bare(dir, ids);
  EXPECT_EQ(analyzed, rows - total);  // only the records after the snapshot
  EXPECT_EQ(shown, expected);
  OndrelDB db(dir.path());
  for (size_t i = 0; i < written.size(); ++i)
    EXPECT_FALSE(db.call("get_scoped", {written[i], kTenants[i % 3]}).is_null()) << written[i];
}

TEST_F(CatalogSnapshotTest, AProcessKilledWhileSavingTheSnapshotLosesNothing) {
  {
    OndrelDB db(dir.path());
    for (int i = 0; i < 3000; ++i)
      remember(db, kTenants[i % 3], "bulk note " + std::to_string(i) + " on topic " + std::to_string(i % 13) +
                                        " with several words to index for the snapshot");
  }
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 5; ++round) {
    // Each pass writes, closes (saving the snapshot) and opens again, so a
    // kill at any moment often lands in a save.
    std::vector<std::string> written =
        killed_after(0, 100 + static_cast<int>(random() % 400), [&](int fd) {
          for (int i = 0;; ++i) {
            OndrelDB db(dir.path());
            report(fd, remember(db, kTenants[i % 3], "round note " + std::to_string(i)));
          }
        });
    SCOPED_TRACE(round);
    std::vector<std::string> all = ids;
    all.insert(all.end(), written.begin(), written.end());
    OndrelDB db(dir.path());
    for (size_t i = 0; i < written.size(); ++i)
      EXPECT_FALSE(db.call("get_scoped", {written[i], kTenants[i % 3]}).is_null()) << written[i];
    std::string shown = observable(db, all);
    db.close();
    EXPECT_EQ(shown, rebuilt(dir, all));
  }
}

}  // namespace
}  // namespace velk::testing
