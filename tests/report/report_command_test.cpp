// velk-report as a process: options, output streams and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/json.h"
#include "report_fixture.h"
#include "worked_figures.h"

namespace velk {
namespace {

using namespace report_test;

// status is the exit code, or -1 when the child did not exit normally, for example when the alarm
// ends it.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReportCommandTest : public ReportDirTest {
 protected:
  // Address-space cap of 2^30 bytes (1 GiB) for the child.
  static constexpr rlim_t kMemoryLimit = rlim_t{1} << 30;

  // Runs velk-report with `args` in a clean environment: HOME is the scratch
  // directory, and VELK_DATA_DIR is set only when `data_dir` is given.
  Outcome run(const std::vector<std::string>& args, const char* data_dir = nullptr) {
    // The child writes stdout and stderr to these files in the scratch directory, and the parent
    // reads them after waitpid returns.
    const std::string out = path("stdout"), err = path("stderr");
    // Only HOME and PATH reach the program, so the caller's own environment cannot change which
    // log it picks.
    std::vector<std::string> env = {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
    if (data_dir) env.push_back(std::string("VELK_DATA_DIR=") + data_dir);
    pid_t pid = fork();
    if (pid == 0) {
      // A run that blocks or runs away is ended, never waited on forever.
      // (A sanitized program maps terabytes of shadow at start: no cap there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      const rlimit memory{kMemoryLimit, kMemoryLimit};
      // An allocation past the cap fails inside the child instead of pressing on the host.
      setrlimit(RLIMIT_AS, &memory);
#endif
      // The alarm stays pending across execve, so a run still going after 60 seconds is killed by
      // SIGALRM and reports status -1.
      alarm(60);
      // Relative paths, including the working-directory default for an empty VELK_DATA_DIR,
      // resolve inside the scratch directory.
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Replaces fds 1 and 2 so everything the program prints lands in the two files.
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(VELK_REPORT_BINARY)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      // execve returns only on failure, and exit status 127 then reports that the binary did not
      // start.
      execve(VELK_REPORT_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    Outcome r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
};

// The text output adds a newline after kWorkedText, while the JSON output already equals
// kWorkedJson, which ends in one.
TEST_F(ReportCommandTest, ReportsTheWorkedFiguresAsTextAndJson) {
  const std::string log = write_log(kWorkedLog);
  Outcome text = run({"--file", log});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.out, kWorkedText + "\n");
  EXPECT_EQ(text.err, "");
  Outcome json = run({"--format=json", "--file", log, "--since", "all"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, kWorkedJson);
}

TEST_F(ReportCommandTest, DefaultLogFollowsTheDataDirectory) {
  std::filesystem::create_directories(path(".velk/data"));
  write_log(kWorkedLog, ".velk/data/mcp_analytics.jsonl");
  // HOME is the scratch directory, so the default ~/.velk/data is the directory just created.
  EXPECT_EQ(run({}).out, kWorkedText + "\n");  // VELK_DATA_DIR unset: ~/.velk/data
  EXPECT_EQ(run({}, "~/.velk/data").out, kWorkedText + "\n");  // where the server writes it
  write_log({R"({"tool": "only-here", "ts": 1})"}, "mcp_analytics.jsonl");
  // With VELK_DATA_DIR empty the log in the working directory, which chdir made the scratch
  // directory, is read.
  EXPECT_NE(run({}, "").out.find("only-here"), std::string::npos);  // empty: the working directory
  Outcome slash = run({}, (dir_.string() + "/nothing/").c_str());
  // A trailing slash in the data directory is not doubled in the path shown.
  EXPECT_EQ(slash.err, "No analytics data found in " + dir_.string() + "/nothing/mcp_analytics.jsonl\n");
  Outcome help = run({"--help"}, "/data/dir");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("VELK MCP usage analytics report"), std::string::npos);
  // The help text shows the default log path built from VELK_DATA_DIR.
  EXPECT_NE(help.out.find("Path to mcp_analytics.jsonl (default: /data/dir/mcp_analytics.jsonl)"), std::string::npos);
  EXPECT_NE(help.out.find("Time window: '7d', '24h', '1h', 'all' (default: all)"), std::string::npos);
  EXPECT_NE(help.out.find("Output format (default: text)"), std::string::npos);
}

// A missing file and a window that leaves nothing (ts 1000 lies far outside the last 7 days) both
// exit 0 with the notice on stderr and nothing on stdout.
TEST_F(ReportCommandTest, EmptyDataIsANoticeOnStandardError) {
  const std::string old = write_log({R"({"ts": 1000.0, "tool": "recall"})"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--file", path("none.jsonl")},
                                               std::vector<std::string>{"--file", old, "--since", "7d"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No analytics data found in " + args[1] + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path("none.jsonl")));
}

TEST_F(ReportCommandTest, WindowLabels) {
  const std::string log = write_log({R"({"ts": 1000.0, "tool": "recall"})"});
  const std::pair<const char*, const char*> cases[] = {
      {"all", "(All Time)"}, {"ALL", "(Last ALL)"}, {"0", "(Last 0)"}, {"--since=-2d", "(Last -2d)"}};
  for (const auto& [since, label] : cases) {
    std::vector<std::string> args{"--file", log};
    if (std::string(since).rfind("--", 0) == 0) args.push_back(since);
    else args.insert(args.end(), {"--since", since});
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << since;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), std::string("VELK MCP Usage Report ") + label);
  }
}

TEST_F(ReportCommandTest, ExitStatuses) {
  const std::string log = write_log(kWorkedLog);
  const std::string fifo = path("fifo.jsonl");
  // A FIFO is not a regular file, and opening one for reading would block, so it must be refused
  // by type.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Status 2 marks argument errors, which print the usage line first; status 1 marks errors raised
  // while parsing the window or opening the file.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err_has;
  } cases[] = {
      {{"--format", "xml", "--file", log}, 2, "invalid choice: 'xml'"},
      {{"--bogus"}, 2, "unrecognized arguments: --bogus"},
      {{"extra"}, 2, "unrecognized arguments: extra"},
      {{"--file"}, 2, "argument --file: expected one argument"},
      {{"--since", "-2d", "--file", log}, 2, "argument --since: expected one argument"},
      {{"--since", "7x", "--file", log}, 1, "could not convert string to float: '7x'"},
      {{"--since", "d", "--file", log}, 1, "ValueError"},
      {{"--since", "", "--file", log}, 1, "IndexError"},
      {{"--file", dir_.string()}, 1, dir_.string() + " is not a regular file"},
      {{"--file", "/dev/zero"}, 1, "/dev/zero is not a regular file"},
      {{"--file", fifo}, 1, fifo + " is not a regular file"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.err_has;
    EXPECT_EQ(r.out, "") << c.err_has;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    if (c.status == 2) {
      // rfind from position 0 tests that stderr begins with the usage line.
      EXPECT_EQ(r.err.rfind("usage: velk-report [-h]", 0), 0u) << r.err;
    }
  }
}

}  // namespace
}  // namespace velk
