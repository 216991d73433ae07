// Lists too long for their record's row, kept in parts: every reader gets
// the whole list back, the chain still verifies, and a list no record came
// to own (a crash, a failed write) leaves nothing behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/chain_hash.h"
#include "engine/long_lists.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

// Lists of a few hundred bytes go to parts of a hundred, while in scope.
class SmallLists {
 public:
  SmallLists() : bytes_(long_list_bytes.exchange(256)), part_(list_part_bytes.exchange(100)) {}
  ~SmallLists() {
    long_list_bytes = bytes_;
    list_part_bytes = part_;
  }

 private:
  size_t bytes_, part_;
};

constexpr const char* kMarkers = "SELECT count(*) FROM records WHERE caused_by LIKE '{\"list_parts\":%'";

List parents_of(OndrelDB& db, const std::string& id, const std::string& tenant) {
  return db.get_scoped(id, tenant).get("caused_by")->as_list();
}

// The checks that read a tenant's caused_by lists from the database.
// Its last parent names no record.
void expect_whole(OndrelDB& db, const std::string& id, const List& parents) {
  EXPECT_EQ(to_json(parents_of(db, id, "t")), to_json(parents));
  EXPECT_EQ(*parse_json(db.call("verify_rebuildable", {"t"}).as_str()).get("chain_intact"), Value(true));
  EXPECT_EQ(*db.call("recall_consistency_check", {"t"}).get("intact"), Value(true));
  const Value cycle = db.call("replay_cycle", {id});
  EXPECT_EQ(*cycle.get("chain_intact"), Value(true));
  EXPECT_EQ(*cycle.get("missing_parents"), Value(List{parents.back()}));
}

TEST(LongListsTest, EveryReaderGetsTheWholeListBack) {
  SmallLists small;
  TempDir dir;
  const std::string store = dir.sub("store"), copy = dir.sub("copy"), out = dir.sub("export");
  List parents;
  std::string big, snapshot;
  {
    OndrelDB db(store);
    for (int i = 0; i < 20; ++i) parents.emplace_back(remember(db, "t", "parent memory " + std::to_string(i)));
    parents.emplace_back("an id no record has");
    snapshot = db.call("create_snapshot", {"t", "before", Value()}).as_str();
    big = remember(db, "t", "names them all", {}, parents);
    remember(db, "t", "written after it");
    expect_whole(db, big, parents);
    db.call("export", {out, "t"});
  }
  EXPECT_EQ(count_rows(store, kMarkers), 1);
  EXPECT_GT(count_rows(store, "SELECT count(*) FROM list_parts"), 5);
  EXPECT_EQ(count_rows(store, "SELECT count(*) FROM lists_pending"), 0);
  EXPECT_NE(slurp(out + "/records.json").find("an id no record has"), std::string::npos);

  // The catalog rebuilt from the records wires the list's parents.
  std::filesystem::remove(store + "/catalog.snapshot");
  {
    OndrelDB db(store);
    expect_whole(db, big, parents);
    EXPECT_EQ(db.call("rollback_to_snapshot", {snapshot, "t"}), Value(2));
    EXPECT_TRUE(db.get_scoped(big, "t").is_null());
    EXPECT_EQ(db.call("recall_consistency_check", {"t"}).get("intact")->as_bool(), true);
  }

  // An import takes the list whole and keeps it in parts too.
  {
    OndrelDB db(copy);
    EXPECT_EQ(*parse_json(db.call("import_memory", {out}).as_str()).get("imported"), Value(22));
    expect_whole(db, big, parents);
    List closure = db.revoke(parents[0].as_str()).get("closure")->as_list();
    EXPECT_NE(std::find(closure.begin(), closure.end(), Value(big)), closure.end());
  }
  EXPECT_EQ(count_rows(copy, kMarkers), 1);
}

// A list changed in its parts no longer matches its record's chain hash;
// a part gone leaves the store unreadable rather than the list short.
TEST(LongListsTest, AChangedListBreaksTheChain) {
  SmallLists small;
  TempDir dir;
  std::string big;
  {
    OndrelDB db(dir.path());
    List parents;
    for (int i = 0; i < 20; ++i) parents.emplace_back(remember(db, "t", "parent memory " + std::to_string(i)));
    big = remember(db, "t", "names them all", {}, parents);
    remember(db, "t", "written after it");
  }
  tamper(dir.path(), "UPDATE list_parts SET bytes = CAST(replace(CAST(bytes AS TEXT), '-', '_') AS BLOB) WHERE part = 1");
  {
    OndrelDB db(dir.path());
    EXPECT_EQ(*parse_json(db.call("verify_rebuildable", {"t"}).as_str()).get("chain_intact"), Value(false));
    const Value check = db.call("recall_consistency_check", {"t"});
    EXPECT_EQ(*check.get("intact"), Value(false));
    EXPECT_EQ(*check.get("broken_at"), Value(big));
  }
  tamper(dir.path(), "DELETE FROM list_parts WHERE part = 2");
  OndrelDB db(dir.path());
  EXPECT_EQ(error_of([&] { db.call("verify_rebuildable", {"t"}); }).substr(0, 17), "StoreCorruptError");
}

TEST(LongListsTest, ASummaryOfManyRecordsKeepsItsListInParts) {
  SmallLists small;
  TempDir dir;
  List covered;
  {
    OndrelDB db(dir.path());
    for (int i = 0; i < 30; ++i) covered.emplace_back(remember(db, "t", "note " + std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all of them older than the summary's cutoff
    db.call("summarize", {"t"}, {{"summarize_after_hours", 0}, {"bucket_hours", 1}, {"min_records", 1}});
    List summaries = db.call("get_summaries", {"t"}).as_list();
    ASSERT_EQ(summaries.size(), 1u);
    List listed = summaries[0].get("caused_by")->as_list();
    auto text_order = [](const Value& a, const Value& b) { return a.as_str() < b.as_str(); };
    std::sort(listed.begin(), listed.end(), text_order);
    std::sort(covered.begin(), covered.end(), text_order);
    EXPECT_EQ(to_json(Value(listed)), to_json(Value(covered)));
    EXPECT_EQ(*parse_json(db.call("verify_rebuildable", {"t"}).as_str()).get("chain_intact"), Value(true));
  }
  EXPECT_EQ(count_rows(dir.path(), kMarkers), 1);
}

// A write that ends without its record (here an idempotency conflict)
// removes the parts it wrote at once.
TEST(LongListsTest, AListNoRecordTookIsRemoved) {
  SmallLists small;
  TempDir dir;
  {
    OndrelDB db(dir.path());
    List parents;
    for (int i = 0; i < 10; ++i) parents.emplace_back("parent " + std::string(40, 'x') + std::to_string(i));
    WriteInput in{"t", "workspace", "long_term", to_json(Object{{"content", "first"}}), {}, {}, {}, "tester", "k"};
    db.write(in);
    in.payload = to_json(Object{{"content", "second"}});
    for (const Value& p : parents) in.caused_by.push_back(p.as_str());
    EXPECT_EQ(error_of([&] { db.write(in); }).substr(0, 24), "IdempotencyConflictError");
  }
  EXPECT_EQ(count_rows(dir.path(), "SELECT count(*) FROM list_parts"), 0);
  EXPECT_EQ(count_rows(dir.path(), "SELECT count(*) FROM lists_pending"), 0);
}

// A process killed while it writes a long list's parts leaves them behind
// without a record; the next open removes them, and nothing shows.
TEST(LongListsTest, AKillBetweenThePartsAndTheRecordLeavesNothing) {
  TempDir dir;
  {
    OndrelDB db(dir.path());
    remember(db, "t", "written before");
  }
  const std::string wal = dir.path() + "/memory.db-wal";
  std::filesystem::remove(wal);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    lock_slice_us = 0;  // a commit per part
    long_list_bytes = 256;
    list_part_bytes = 64;
    OndrelDB db(dir.path());
    List parents;
    for (int i = 0; i < 200000; ++i) parents.emplace_back("p" + std::to_string(i));
    if (write(ready[1], "r", 1) != 1) _exit(1);
    remember(db, "t", "never stored", {}, parents);
    _exit(0);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // Killed once the parts are well under way: a list of some 1.6 MB in
  // parts of 64 bytes is far from done when its log passes 200 KB.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (std::filesystem::file_size(wal, ec) < 200000 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_GT(count_rows(dir.path(), "SELECT count(*) FROM list_parts"), 0);
  EXPECT_EQ(count_rows(dir.path(), "SELECT count(*) FROM records"), 1);
  {
    OndrelDB db(dir.path());
    EXPECT_EQ(db.query("t").size(), 1u);
    remember(db, "t", "written after");
  }
  EXPECT_EQ(count_rows(dir.path(), "SELECT count(*) FROM list_parts"), 0);
  EXPECT_EQ(count_rows(dir.path(), "SELECT count(*) FROM lists_pending"), 0);
}

// A crafted export cannot make a record read another record's list: a
// caused_by that is not a list is refused.
TEST(LongListsTest, AnImportedMarkerIsRefused) {
  SmallLists small;
  TempDir dir;
  const std::string out = dir.sub("export");
  {
    OndrelDB db(dir.sub("a"));
    remember(db, "t", "plain");
    db.call("export", {out, "t"});
  }
  std::string records = slurp(out + "/records.json");
  const std::string empty = "\"caused_by\": \"[]\"";
  ASSERT_NE(records.find(empty), std::string::npos);
  records.replace(records.find(empty), empty.size(), "\"caused_by\": \"{\\\"list_parts\\\":1,\\\"bytes\\\":10}\"");
  spit(out + "/records.json", records);
  Value manifest = parse_json(slurp(out + "/MANIFEST.json"));
  manifest.as_object()["files"].as_object().set("records.json", to_hex(sha256(records)));
  spit(out + "/MANIFEST.json", to_json_indented(manifest));
  OndrelDB db(dir.sub("b"));
  const std::string error = error_of([&] { db.call("import_memory", {out}); });
  EXPECT_EQ(error.rfind("ValueError: import refused", 0), 0u) << error;
  EXPECT_NE(error.find("not a list of texts"), std::string::npos) << error;
}

}  // namespace
}  // namespace velk::testing
