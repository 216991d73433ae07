// The store across processes and restarts: acknowledged writes survive a
// kill -9, one process owns a store at a time, and derived index files can be
// lost or damaged without losing a memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "engine/wal_checkpointer.h"
#include "engine_test_support.h"

namespace velk::testing {
namespace {

TEST(DurabilityTest, EveryAcknowledgedWriteSurvivesKillNine) {
  constexpr size_t kAcknowledgedBeforeKill = 12000;
  TempDir dir;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    OndrelDB db(dir.path());
    for (int i = 0;; ++i) {
      std::string id = remember(db, "t", "memory number " + std::to_string(i)) + "\n";
      // Only an id whose write has returned is reported.
      if (write(pipefd[1], id.data(), id.size()) < 0) _exit(1);
    }
  }
  close(pipefd[1]);
  // Let it write a while, long enough for the log to be copied back and
  // started over more than once, then kill it mid-stream.
  std::string first;
  char c;
  while (first.size() < 37 * kAcknowledgedBeforeKill && read(pipefd[0], &c, 1) == 1) first += c;
  kill(child, SIGKILL);
  std::vector<std::string> ids = read_lines(pipefd[0]);
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> head;
  size_t start = 0;
  for (size_t nl; (nl = first.find('\n', start)) != std::string::npos; start = nl + 1)
    head.push_back(first.substr(start, nl - start));
  if (start < first.size() && !ids.empty()) ids[0] = first.substr(start) + ids[0];
  head.insert(head.end(), ids.begin(), ids.end());
  ASSERT_GE(head.size(), kAcknowledgedBeforeKill);

  OndrelDB db(dir.path());
  for (const std::string& id : head) EXPECT_FALSE(db.call("get_scoped", {id, "t"}).is_null()) << id;
  EXPECT_GE(db.stats().find("total_events")->as_int(), static_cast<int64_t>(head.size()));
  // The store goes on: new writes chain on and recall sees the old ones.
  remember(db, "t", "after the crash");
  EXPECT_FALSE(recall(db, "t", "memory number 7").empty());
}

TEST(DurabilityTest, SecondOpenIsRefusedAtOnceNamingTheHolder) {
  TempDir dir;
  OndrelDB db(dir.path());
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    std::string message = error_of([&] { OndrelDB second(dir.path()); }) + "\n";
    ssize_t ignored = write(pipefd[1], message.data(), message.size());
    (void)ignored;
    _exit(0);
  }
  close(pipefd[1]);
  std::vector<std::string> lines = read_lines(pipefd[0]);
  close(pipefd[0]);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "StoreLockedError: the store " + dir.path() + " is held by another process (pid " +
                          std::to_string(getpid()) + ")");
  // In this process too, and free again once closed.
  EXPECT_EQ(error_of([&] { OndrelDB again(dir.path()); }).substr(0, 16), "StoreLockedError");
  db.close();
  EXPECT_EQ(error_of([&] { OndrelDB again(dir.path()); }), "none");
}

// The log is copied back into the database file while the store is open
// (not only at close), and it starts over instead of growing without end.
TEST(DurabilityTest, TheLogIsCopiedBackWhileWritesGoOnAndStaysBounded) {
  TempDir dir;
  OndrelDB db(dir.path());
  remember(db, "t", "the first memory");
  const std::string database = dir.sub("memory.db");
  const std::string log = dir.sub("memory.db-wal");
  const auto size_of = [](const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? uintmax_t{0} : n;
  };
  const uintmax_t start = size_of(database);
  // The log's limit in frames of a 4 KiB page, with room for one large commit.
  const uintmax_t bound = (WalCheckpointer::kLogHardLimitFrames + 1000) * (4096 + 24);
  uintmax_t longest = 0;
  // Some two frames a memory: a log never started over would pass the bound.
  for (int i = 0; i < 16000; ++i) {
    remember(db, "t", "memory number " + std::to_string(i) + " about topic " + std::to_string(i % 31));
    longest = std::max(longest, size_of(log));
  }
  EXPECT_GT(size_of(database), start);
  EXPECT_LE(longest, bound);
}

// Another process cannot read the database while the store is open: it
// would read a file whose log it does not know, or write behind the store.
// Every SQLite reader first takes a shared lock on the file's shared-lock
// bytes; the store holds them for itself. (Looked at with F_GETLK from a
// forked child, which shares none of the store's locks.)
TEST(DurabilityTest, NoOtherProcessCanReadTheDatabaseWhileTheStoreIsOpen) {
  TempDir dir;
  auto db = std::make_unique<OndrelDB>(dir.path());
  remember(*db, "t", "kept to itself");
  const auto reader_refused = [&] {
    pid_t child = fork();
    if (child == 0) {
      int fd = ::open(dir.sub("memory.db").c_str(), O_RDONLY);
      struct flock shared{};
      shared.l_type = F_RDLCK;
      shared.l_whence = SEEK_SET;
      shared.l_start = 0x40000000 + 2;  // past the pending and reserved bytes
      shared.l_len = 510;
      _exit(fd >= 0 && fcntl(fd, F_GETLK, &shared) == 0 && shared.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(reader_refused());
  db.reset();
  EXPECT_FALSE(reader_refused());
}

// A data directory removed or moved away under an open store, as a user
// cleaning up does: the store commits nothing more into a file nobody will
// read again, and its close spares the store that a new open made at the
// same path.
TEST(DurabilityTest, AStoreWhoseDirectoryIsGoneCommitsNothingAndSparesItsSuccessor) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> take_away;
  };
  const Case cases[] = {
      {"removed", [](const std::string& data) { std::filesystem::remove_all(data); }},
      {"moved away", [](const std::string& data) { std::filesystem::rename(data, data + ".old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string data = dir.sub("data");
    auto gone = std::make_unique<OndrelDB>(data);
    remember(*gone, "t", "written before it went");
    EXPECT_TRUE(gone->files_in_place());
    c.take_away(data);
    EXPECT_FALSE(gone->files_in_place());
    EXPECT_EQ(error_of([&] { remember(*gone, "t", "a plain write"); }).substr(0, 15), "StoreGoneError:");
    CallKey key{"req", "write", "{}"};
    EXPECT_EQ(error_of([&] { gone->run_once(key, [&] { return remember(*gone, "t", "a kept call"); }); })
                  .substr(0, 15),
              "StoreGoneError:");

    // The successor dies before it checkpoints: its write lives in its log alone.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      OndrelDB successor(data);
      remember(successor, "t", "kept by the successor");
      gone.reset();
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    gone.reset();
    OndrelDB reopened(data);
    List found = recall(reopened, "t", "successor");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(content_of(found[0]), "kept by the successor");
    EXPECT_EQ(reopened.stats().find("total_events")->as_int(), 1);
  }
}

// Its close saves no derived index where the successor's files now are.
TEST(DurabilityTest, AStoreWhoseDirectoryIsGoneSavesNoIndexIntoItsSuccessor) {
  TempDir dir;
  const std::string data = dir.sub("data");
  OndrelDB gone(data, Object{{"hnsw", true}});
  remember(gone, "t", "written before it went");
  std::filesystem::rename(data, data + ".old");
  OndrelDB successor(data);
  gone.close();
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    EXPECT_EQ(entry.path().filename().string().rfind("index-hnsw", 0), std::string::npos) << entry.path();
    EXPECT_NE(entry.path().filename().string(), "catalog.snapshot");
  }
}

TEST(DurabilityTest, StoreFilesArePrivateAndTheDirectoryIsCreated) {
  TempDir dir;
  std::string nested = dir.sub("a/b/store");
  {
    OndrelDB db(nested);
    remember(db, "t", "x");
  }
  struct stat st;
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir.sub("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((nested + "/memory.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(DurabilityTest, LeadingTildeIsTheHomeDirectory) {
  TempDir home;
  std::string saved = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  {
    OndrelDB db("~/velk-store");
    remember(db, "t", "x");
  }
  setenv("HOME", saved.c_str(), 1);
  struct stat st;
  EXPECT_EQ(stat(home.sub("velk-store/memory.db").c_str(), &st), 0);
}

class RebuildTest : public ::testing::Test {
 protected:
  void fill(const Object& settings = {}) {
    OndrelDB db(dir.path(), settings);
    for (int i = 0; i < 40; ++i)
      ids.push_back(remember(db, "t", "note " + std::to_string(i) + " about topic " + std::to_string(i % 7)));
    target = remember(db, "t", "the release train leaves on Thursday mornings");
    expected = ranking(db);
    db.close();
    drop_snapshot();
  }
  // An open reads the feature log only when no catalog snapshot spares it.
  void drop_snapshot() { ::unlink(dir.sub("catalog.snapshot").c_str()); }
  std::vector<std::string> ranking(OndrelDB& db) {
    std::vector<std::string> out;
    for (const Value& r : recall(db, "t", "when does the release train leave"))
      out.push_back(r.get("event_id")->as_str());
    return out;
  }

  TempDir dir;
  std::vector<std::string> ids;
  std::string target;
  std::vector<std::string> expected;
};

TEST_F(RebuildTest, DeletedFeatureFileIsRebuiltFromTheRecords) {
  fill();
  ASSERT_EQ(unlink(dir.sub("index-features.bin").c_str()), 0);
  OndrelDB db(dir.path());
  EXPECT_EQ(db.stats().find("features_rebuilt_at_open")->as_int(), 41);
  EXPECT_EQ(ranking(db), expected);
  EXPECT_EQ(ranking(db)[0], target);
  db.close();
  OndrelDB again(dir.path());
  EXPECT_EQ(again.stats().find("features_rebuilt_at_open")->as_int(), 0);
}

TEST_F(RebuildTest, TornOrForeignFeatureFileIsRepaired) {
  fill();
  std::string path = dir.sub("index-features.bin");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(truncate(path.c_str(), st.st_size - 100), 0);  // tears the last entry or two
  {
    OndrelDB db(dir.path());
    int64_t rebuilt = db.stats().find("features_rebuilt_at_open")->as_int();
    EXPECT_GE(rebuilt, 1);
    EXPECT_LE(rebuilt, 3);
    EXPECT_EQ(ranking(db), expected);
  }
  drop_snapshot();
  {
    std::ofstream garbage(path, std::ios::trunc);
    garbage << "not an index at all";
  }
  OndrelDB db(dir.path());
  EXPECT_EQ(db.stats().find("features_rebuilt_at_open")->as_int(), 41);
  EXPECT_EQ(ranking(db), expected);
}

TEST_F(RebuildTest, FeatureFileOfAnotherAnalyzerIsRebuilt) {
  fill();
  {
    // The word after the magic names the analyzer and vocabulary that wrote
    // the file; an older one wrote other terms.
    std::fstream f(dir.sub("index-features.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    uint32_t older = 2;
    f.write(reinterpret_cast<const char*>(&older), sizeof older);
  }
  OndrelDB db(dir.path());
  EXPECT_EQ(db.stats().find("features_rebuilt_at_open")->as_int(), 41);
  EXPECT_EQ(ranking(db), expected);
}

TEST_F(RebuildTest, ApproximateIndexFileIsRebuiltWhenLostOrStale) {
  fill({{"hnsw", true}});
  std::string graph = dir.sub("index-hnsw-1.bin");
  struct stat st;
  ASSERT_EQ(stat(graph.c_str(), &st), 0);
  {
    OndrelDB db(dir.path(), {{"hnsw", true}});
    EXPECT_EQ(ranking(db), expected);
    remember(db, "t", "one more note after the graph was saved");
  }
  ASSERT_EQ(unlink(graph.c_str()), 0);
  OndrelDB db(dir.path(), {{"hnsw", true}});
  EXPECT_EQ(ranking(db)[0], target);
}

TEST_F(RebuildTest, ChangingTheEmbedderRebuildsTheVectors) {
  fill();
  {
    OndrelDB db(dir.path(), {{"embedding", "none"}});
    EXPECT_EQ(db.stats().find("features_rebuilt_at_open")->as_int(), 41);
    EXPECT_EQ(ranking(db)[0], target);
  }
  OndrelDB db(dir.path());
  EXPECT_EQ(ranking(db), expected);
}

}  // namespace
}  // namespace velk::testing
