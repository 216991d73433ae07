// What velk leaves on disk is private to its user whatever the umask: every
// directory it creates is 0700 and every file 0600, in each way a session
// can end up writing (a refused call, the store in the process, a daemon).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "daemon/daemon_test_support.h"
#include "daemon/rendezvous.h"

extern char** environ;

namespace velk {
namespace {

using namespace testing_support;

const std::string kServer = VELK_SERVER_BINARY;

// One session: initialize, one remember call, end of input. The server
// runs under `mask` with a home and settings of the test's choosing, and
// its replies land in `out`. Returns its exit status, -1 when it had to be
// killed after 30 s.
int run_session(mode_t mask, const std::string& home, const std::vector<std::string>& settings,
                const std::string& out) {
  const std::string input = out + ".in";
  std::ofstream(input) << R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})"
                       << "\n"
                       << R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"
                       << "\n"
                       << R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "remember", "arguments": {"content": "modes"}}})"
                       << "\n";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "VELK_", 5) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home);
  env.push_back("VELK_TELEMETRY=off");
  env.push_back("VELK_DAEMON_IDLE_SEC=120");  // an orphaned daemon ends by itself
  env.insert(env.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = kServer;
  char* argv[] = {exe.data(), nullptr};

  pid_t pid = fork();
  if (pid == 0) {
    umask(mask);
    int in = open(input.c_str(), O_RDONLY);
    int reply = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || reply < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(reply, 1);
    dup2(err, 2);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  int status = 0;
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops the daemon of data_dir, if one runs, and waits until its process
// is gone, so that everything it writes on the way out is on disk.
void stop_daemon_and_wait(const std::string& data_dir) {
  std::optional<Object> info = read_endpoint(data_dir);
  if (!info) return;
  const pid_t pid = static_cast<pid_t>(info->find("pid")->as_int());
  stop_leftover_daemon(data_dir);
  eventually([&] { return kill(pid, 0) != 0; });
}

// "<path relative to root> <octal mode>" for every entry below root whose
// mode is not 0700 (directory) or 0600 (file).
std::vector<std::string> wrong_modes(const std::string& root) {
  std::vector<std::string> wrong;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) continue;  // removed while we looked
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) == want) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    wrong.push_back(std::filesystem::relative(entry.path(), root).string() + " " + mode);
  }
  return wrong;
}

struct Session {
  const char* name;
  std::vector<std::string> settings;
  std::string data_dir;  // below the home; the default when empty
  const char* reply;  // a text the call's reply holds
  std::vector<std::string> made;  // entries below the home that must exist
};

TEST(FileModes, EveryDirectoryIs0700AndEveryFile0600UnderAnyUmask) {
  if (kServer.empty() || access(kServer.c_str(), X_OK) != 0) GTEST_SKIP() << "no server binary";
  const std::vector<Session> sessions = {
      // The usage-log flush at exit is what creates the data directory here.
      {"refused call",
       {"VELK_MODE=embedded", "VELK_API_KEY=k"},
       "",
       "Authentication failed",
       {".velk", ".velk/.install_id", ".velk/data", ".velk/data/mcp_analytics.jsonl"}},
      {"store in the process",
       {"VELK_MODE=embedded", "VELK_HNSW=1"},
       "",
       "Stored memory",
       {".velk/data/memory.db", ".velk/data/mcp_analytics.jsonl"}},
      {"store in a daemon",
       {"VELK_MODE=daemon", "VELK_HNSW=1"},
       "",
       "Stored memory",
       {".velk/data/memory.db", ".velk/data/index-hnsw-1.bin", ".velk/daemon.log"}},
      // Missing parents of a data directory elsewhere are velk's too.
      {"data directory with missing parents",
       {"VELK_MODE=daemon"},
       "a/b/data",
       "Stored memory",
       {"a/b/data/memory.db", "a/b/daemon.log", "a/b/data/mcp_analytics.jsonl"}},
  };
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    for (const Session& s : sessions) {
      SCOPED_TRACE(std::string(s.name) + (mask ? ", umask 022" : ", umask 000"));
      TempDir dir;
      const std::string home = dir / "home";  // absent: velk creates it too
      const std::string data_dir = home + "/" + (s.data_dir.empty() ? ".velk/data" : s.data_dir);
      std::vector<std::string> settings = s.settings;
      if (!s.data_dir.empty()) settings.push_back("VELK_DATA_DIR=" + data_dir);
      ASSERT_EQ(run_session(mask, home, settings, dir / "out"), 0) << slurp(dir / "out.err");
      stop_daemon_and_wait(data_dir);
      EXPECT_NE(slurp(dir / "out").find(s.reply), std::string::npos) << slurp(dir / "out");
      for (const std::string& made : s.made) EXPECT_TRUE(std::filesystem::exists(home + "/" + made)) << made;
      EXPECT_EQ(wrong_modes(home), std::vector<std::string>{});
      struct stat st;
      ASSERT_EQ(stat(home.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
}

}  // namespace
}  // namespace velk
