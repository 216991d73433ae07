/*
 * Checks where a daemon's side files go for a data directory: the endpoint JSON and the spawn lock
 * use the resolved directory path as a prefix, and the log lies in its parent. Also covers tilde
 * expansion for store paths and the parsing and ordering of dotted version strings. Expected paths
 * are built at run time from HOME and the working directory.
 */
#include "daemon/daemon_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velk {
namespace {

std::string home() { return std::getenv("HOME"); }

TEST(DaemonPaths, FilesLieBesideTheDataDirectoryResolved) {
  struct Case {
    std::string data_dir, endpoint, lock, log;
  };
  // HOME is resolved the same way as a data directory, so the expected paths still match when HOME
  // is a symlink.
  const std::string h = resolve_data_dir(home());
  const std::string cwd = std::filesystem::current_path().string();
  // A trailing slash, doubled slashes and . parts are normalized away, and relative paths are
  // taken from the working directory. For /data the parent is the root, so the log is /daemon.log.
  const Case cases[] = {
      {"~/.velk/data", h + "/.velk/data.daemon.json", h + "/.velk/data.daemon.spawnlock",
       h + "/.velk/daemon.log"},
      {"~/.velk/data/", h + "/.velk/data.daemon.json", h + "/.velk/data.daemon.spawnlock",
       h + "/.velk/daemon.log"},
      {"/srv//velk/./store", "/srv/velk/store.daemon.json", "/srv/velk/store.daemon.spawnlock",
       "/srv/velk/daemon.log"},
      {"data", cwd + "/data.daemon.json", cwd + "/data.daemon.spawnlock", cwd + "/daemon.log"},
      {"rel/data", cwd + "/rel/data.daemon.json", cwd + "/rel/data.daemon.spawnlock", cwd + "/rel/daemon.log"},
      {"/data", "/data.daemon.json", "/data.daemon.spawnlock", "/daemon.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir);
    EXPECT_EQ(endpoint_file_path(c.data_dir), c.endpoint);
    EXPECT_EQ(spawn_lock_path(c.data_dir), c.lock);
    EXPECT_EQ(daemon_log_path(c.data_dir), c.log);
  }
}

TEST(DaemonPaths, EveryNameOfOneStoreFindsTheSameFiles) {
  namespace fs = std::filesystem;
  // The pid in the name keeps concurrent runs apart; the tree is removed at the end.
  fs::path root = fs::temp_directory_path() / ("velk-paths-" + std::to_string(getpid()));
  fs::create_directories(root / "real" / "data");
  fs::create_directory_symlink(root / "real" / "data", root / "link");
  fs::create_directory_symlink(root / "real", root / "parent");
  const std::string expected = resolve_data_dir((root / "real" / "data").string()) + ".daemon.json";
  // A symlink to the store, a path through a symlinked parent and a path with a . part all resolve
  // to one real path, so they share one endpoint file.
  for (const fs::path& name : {root / "link", root / "parent" / "data", root / "real" / "." / "data"}) {
    SCOPED_TRACE(name.string());
    EXPECT_EQ(endpoint_file_path(name.string()), expected);
  }
  fs::remove_all(root);
}

TEST(DaemonPaths, StorePathExpandsTildeForThisAndNamedUsers) {
  // ~ alone and ~/ expand to HOME with slashes normalized, and ~name uses that user's
  // password-database home with trailing slashes trimmed. An unknown user, or a ~ that is not at
  // the start, leaves the text as it is.
  EXPECT_EQ(daemon_store_path("~"), home());
  EXPECT_EQ(daemon_store_path("~/x//y/"), home() + "/x/y");
  passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  std::string my_home = me->pw_dir;
  while (my_home.size() > 1 && my_home.back() == '/') my_home.pop_back();
  EXPECT_EQ(daemon_store_path(std::string("~") + me->pw_name + "/d"), my_home + "/d");
  EXPECT_EQ(daemon_store_path("~no-such-user-velk/d"), "~no-such-user-velk/d");
  EXPECT_EQ(daemon_store_path("a/~/b"), "a/~/b");
}

TEST(DaemonVersions, ParseOnlyDottedIntegers) {
  struct Case {
    Value text;
    bool parses;
  };
  // A part is an integer with optional surrounding spaces, an optional sign, and single
  // underscores between digits; a plain integer Value also parses. Empty parts, a trailing dot,
  // letters, leading or doubled underscores, None and booleans do not.
  const Case cases[] = {
      {"0.1.0", true},  {"2.10", true},   {" 2 . +3 ", true}, {"-1.0", true},  {"1_0.2", true},
      {Value(2), true}, {"2.10rc1", false}, {"", false},      {"unknown", false}, {"2..1", false},
      {"2.", false},    {"1__0", false},  {Value(), false},   {Value(true), false}, {"_1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.is_str() ? c.text.as_str() : c.text.type_name());
    EXPECT_EQ(version_tuple(c.text).has_value(), c.parses);
  }
}

TEST(DaemonVersions, CompareElementByElementLongerWinsOnPrefix) {
  // Parts compare as numbers, not as text, so 2.10 > 2.9 and 02.010 equals 2.10. When one version
  // is a prefix of the other, the longer one wins. Twenty-digit parts beyond 64 bits still compare
  // by value.
  auto cmp = [](const char* a, const char* b) {
    return compare_versions(*version_tuple(Value(a)), *version_tuple(Value(b)));
  };
  EXPECT_GT(cmp("2.10.0", "2.10"), 0);
  EXPECT_GT(cmp("2.10", "2.9"), 0);
  EXPECT_GT(cmp("2.10.0", "2.9.7"), 0);
  EXPECT_EQ(cmp("02.010", "2.10"), 0);
  EXPECT_LT(cmp("-3", "-2"), 0);
  EXPECT_LT(cmp("99999999999999999999", "100000000000000000000"), 0);
  EXPECT_LT(cmp("0.0.1", "0.1.0"), 0);
}

TEST(DaemonVersions, OwnVersionIsTheBuildVersion) {
  // The version macro comes from the build, and the version must also parse as a tuple.
  EXPECT_EQ(pkg_version(), VELK_VERSION);
  EXPECT_TRUE(version_tuple(Value(pkg_version())).has_value());
}

}  // namespace
}  // namespace velk
