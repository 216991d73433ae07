// Opening the page: a percent-encoded file URL handed to xdg-open as one
// argument, never through a shell.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "landscape/browser.h"
#include "landscape_fixture.h"

namespace velk::landscape_test {
namespace {

namespace fs = std::filesystem;

TEST(FileUrl, AbsoluteAndPercentEncoded) {
  EXPECT_EQ(file_url("/home/me/.velk/data/landscape.html"), "file:///home/me/.velk/data/landscape.html");
  EXPECT_EQ(file_url("/tmp/a b/#1?x=%;$(rm -rf ~)/caf\xC3\xA9.html"),
            "file:///tmp/a%20b/%231%3Fx%3D%25%3B%24%28rm%20-rf%20~%29/caf%C3%A9.html");
  EXPECT_EQ(file_url("rel/page.html"), "file://" + (fs::current_path() / "rel/page.html").string());
}

// PATH set to a directory of our own for one test, restored after it.
class Opener : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    bin_ = root() / "bin";
    fs::create_directories(bin_);
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    ScratchTest::TearDown();
  }

  // An xdg-open that writes each argument on a line of `args`, then where
  // its standard output goes and the descriptors it holds, then exits with
  // `status`.
  void fake_opener(int status) {
    const std::string tmp = (root() / "args.tmp").string();
    write_text(bin_ / "xdg-open", "#!/bin/sh\n"
                                  "out=$(/usr/bin/readlink /proc/$$/fd/1)\n"
                                  "printf '%s\\n' \"$@\" \"$out\" > " + tmp + "\n"
                                  "/usr/bin/ls /proc/$$/fd | /usr/bin/tr '\\n' ' ' >> " + tmp + "\n"
                                  "/usr/bin/mv " + tmp + " " + (root() / "args").string() + "\n"
                                  "exit " + std::to_string(status) + "\n");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }

  struct Seen {
    std::vector<std::string> args;
    std::string stdout_target;
    std::vector<int> fds;
  };

  Seen wait_for_opener() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(root() / "args") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream in(read_text(root() / "args"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    Seen seen;
    if (lines.size() < 2) return seen;
    std::istringstream fds(lines.back());
    for (int fd; fds >> fd;) seen.fds.push_back(fd);
    seen.stdout_target = lines[lines.size() - 2];
    seen.args.assign(lines.begin(), lines.end() - 2);
    return seen;
  }

  fs::path bin_;

 private:
  std::string saved_path_;
};

TEST_F(Opener, PassesTheUrlAsOneArgumentAndNoDescriptorOfOurs) {
  fake_opener(0);
  const int held = ::open(root().c_str(), O_RDONLY);  // must not reach the opener
  ASSERT_GE(held, 0);
  const std::string url = "file:///tmp/a%20b/x%3B%24%28touch%20pwned%29.html";
  EXPECT_TRUE(open_in_browser(url));
  const Seen seen = wait_for_opener();
  ::close(held);
  EXPECT_EQ(seen.args, std::vector<std::string>{url});
  EXPECT_EQ(seen.stdout_target, "/dev/null");  // never into the MCP stream
  // 0 to 2, and whatever the shell opens itself (dash keeps its script on 10).
  for (int fd : seen.fds) EXPECT_TRUE(fd <= 2 || fd >= 10) << "inherited descriptor " << fd;
  EXPECT_FALSE(fs::exists(root() / "pwned"));
}

TEST_F(Opener, AFailingOrMissingOpenerIsNoError) {
  fake_opener(3);
  EXPECT_TRUE(open_in_browser("file:///x.html"));
  EXPECT_EQ(wait_for_opener().args, std::vector<std::string>{"file:///x.html"});
  fs::remove(bin_ / "xdg-open");
  EXPECT_FALSE(open_in_browser("file:///x.html"));
}

}  // namespace
}  // namespace velk::landscape_test
