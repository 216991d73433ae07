/*
 * Checks the endpoint file that names a running daemon: how write_endpoint_file lays it out and
 * protects it, which files read_endpoint_file accepts, and when remove_endpoint_if_owned deletes
 * it. The tests build files by hand with spill, at chosen modes, to reach the reader's refusal
 * cases. They use symlinks to show that neither the writer nor the reader goes through one.
 */
#include "daemon/endpoint_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "daemon/daemon_test_support.h"

namespace velk {
namespace {

using testing_support::slurp;
using testing_support::TempDir;

// The mode is set with chmod after writing, so the umask cannot change the permissions a case asks
// for.
void spill(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// A well-formed endpoint with a loopback url, which the reader accepts at a private mode.
const char* kGood = R"({"url": "http://127.0.0.1:4242", "token": "abc", "pid": 7, "version": "0.1.0"})";

TEST(EndpointFile, WrittenWholeAsSixPrivateLinesInOrder) {
  TempDir dir;
  std::string path = dir / "deep/er/data.daemon.json";
  // Missing parent directories are created, and the token's non-ASCII bytes come out as a JSON
  // escape.
  write_endpoint_file(path, endpoint_text("http://127.0.0.1:4242", "tok\xc3\xa9", 99, "0.1.0"));
  // The text is fixed: a two-space indent, keys in the order url, token, pid, version, and no
  // trailing newline.
  EXPECT_EQ(slurp(path),
            "{\n  \"url\": \"http://127.0.0.1:4242\",\n  \"token\": \"tok\\u00e9\",\n"
            "  \"pid\": 99,\n  \"version\": \"0.1.0\"\n}");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the final name remains: no temporary file is left beside it.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "deep/er")) entries += !e.is_directory();
  EXPECT_EQ(entries, 1u);
}

TEST(EndpointFile, WriteReplacesASymlinkInsteadOfFollowingIt) {
  TempDir dir;
  std::string victim = dir / "victim";
  spill(victim, "precious", 0644);
  std::string path = dir / "data.daemon.json";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  write_endpoint_file(path, endpoint_text("http://127.0.0.1:1", "t", 1, "0.1.0"));
  // The target keeps its content, and lstat shows the path itself is now a regular file, so the
  // write replaced the link rather than writing through it.
  EXPECT_EQ(slurp(victim), "precious");
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(EndpointFile, ReaderAcceptsOnlyPrivateRegularFilesWithALoopbackUrl) {
  TempDir dir;
  std::string path = dir / "e.json";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    bool accepted;
  };
  const Case cases[] = {
      {"good", kGood, 0600, true},
      {"read-only for others is fine", kGood, 0644, true},
      {"group-writable", kGood, 0620, false},
      {"world-writable", kGood, 0602, false},
      {"empty file", "", 0600, false},
      {"partial file", std::string(kGood).substr(0, 20), 0600, false},
      {"not an object", "[1, 2]", 0600, false},
      {"not UTF-8", "{\"url\": \"http://127.0.0.1:4242\", \"token\": \"ab\xff\"}", 0600, false},
      {"empty token", R"({"url": "http://127.0.0.1:4242", "token": ""})", 0600, false},
      {"no url", R"({"token": "abc"})", 0600, false},
      {"remote host", R"({"url": "http://10.0.0.1:4242", "token": "abc"})", 0600, false},
      {"named host", R"({"url": "http://localhost:4242", "token": "abc"})", 0600, false},
      {"path after port", R"({"url": "http://127.0.0.1:4242/x", "token": "abc"})", 0600, false},
      {"port out of range", R"({"url": "http://127.0.0.1:70000", "token": "abc"})", 0600, false},
      {"https", R"({"url": "https://127.0.0.1:4242", "token": "abc"})", 0600, false},
      {"numeric token", R"({"url": "http://127.0.0.1:4242", "token": 5})", 0600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    spill(path, c.text, c.mode);
    EXPECT_EQ(read_endpoint_file(path).has_value(), c.accepted);
  }
  unlink(path.c_str());
  EXPECT_FALSE(read_endpoint_file(path).has_value());  // missing
}

TEST(EndpointFile, ReaderRefusesSymlinksAndDirectories) {
  TempDir dir;
  std::string real = dir / "real.json";
  spill(real, kGood);
  std::string link = dir / "link.json";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_TRUE(read_endpoint_file(real).has_value());
  // A link to an acceptable file is still refused, and so is a directory path.
  EXPECT_FALSE(read_endpoint_file(link).has_value());
  EXPECT_FALSE(read_endpoint_file(dir.path()).has_value());
}

TEST(EndpointFile, RemovedOnlyWhileItNamesTheSameDaemon) {
  TempDir dir;
  std::string path = dir / "e.json";
  write_endpoint_file(path, endpoint_text("http://127.0.0.1:5", "mine", 10, "0.1.0"));
  remove_endpoint_if_owned(path, 10, "other");  // a successor's token
  remove_endpoint_if_owned(path, 11, "mine");   // another pid
  EXPECT_TRUE(std::filesystem::exists(path));
  // Only when both the pid and the token match is the file deleted.
  remove_endpoint_if_owned(path, 10, "mine");
  EXPECT_FALSE(std::filesystem::exists(path));
  remove_endpoint_if_owned(path, 10, "mine");  // already gone: fine
}

}  // namespace
}  // namespace velk
