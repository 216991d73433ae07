// When a test makes this test program the spawned daemon (the spawner runs
// it with --daemon), it acts out the part named by VELK_TEST_CHILD before
// the test runner starts:
//   probe        writes what it inherited to $VELK_TEST_REPORT and exits;
//   fake-daemon  runs the real daemon server over a scripted engine;
//   slow-fake-daemon  the same, after holding the store and opening it
//                until the file $VELK_TEST_LATCH appears.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/daemon_paths.h"
#include "daemon/daemon_start_report.h"
#include "daemon/run_daemon.h"
#include "engine/store_files.h"
#include "daemon/daemon_test_support.h"

namespace velk::testing_support {
namespace {

std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string link_of(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void write_probe_report(const std::vector<std::string>& args) {
  std::ostringstream out;
  out << "args=";
  for (size_t i = 1; i < args.size(); ++i) out << args[i] << ' ';
  out << "\ndata_dir=" << std::getenv("VELK_DATA_DIR") << "\nstdin=" << link_of("/proc/self/fd/0")
      << "\nstdout=" << link_of("/proc/self/fd/1") << "\nstderr=" << link_of("/proc/self/fd/2")
      << "\nfds=";
  DIR* d = opendir("/proc/self/fd");
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd != dirfd(d)) out << fd << ' ';
  }
  closedir(d);
  out << "\nsid=" << getsid(0) << "\nppid=" << getppid() << "\n";
  std::string report = std::getenv("VELK_TEST_REPORT");
  std::ofstream(report + ".tmp") << out.str();
  std::rename((report + ".tmp").c_str(), report.c_str());
  std::fputs("probe ran\n", stderr);
}

// An engine whose "mark" operation appends a line to a file, so a test can
// count how often an operation really ran, across daemon restarts; "opened"
// tells what the daemon opened it with. "hold" says it has
// started (a file) and runs until its latch file appears (30 s at most);
// "recall" and "mark_beside_hold" (which marks too) tell whether a hold
// was running when they ran.
std::shared_ptr<DaemonEngine> open_fake_engine(const std::string& path, const Object& settings) {
  auto engine = std::make_shared<FakeEngine>();
  engine->set("opened", [path, settings](const List&, const Object&) {
    return Value(Object{{"path", path}, {"settings", settings}});
  });
  engine->set("mark", [](const List&, const Object& kw) {
    std::ofstream(kw.find("file")->as_str(), std::ios::app) << "x\n";
    return Value(static_cast<long>(getpid()));
  });
  auto holding = std::make_shared<std::atomic<int>>(0);
  engine->set("hold", [holding](const List&, const Object& kw) {
    ++*holding;
    std::ofstream(kw.find("started")->as_str()) << "started\n";
    eventually([&] { return std::filesystem::exists(kw.find("latch")->as_str()); }, std::chrono::seconds(30));
    --*holding;
    return Value();
  });
  engine->set("recall", [holding](const List&, const Object&) { return Value(holding->load() > 0); });
  engine->set("mark_beside_hold", [holding, raw = engine.get()](const List& a, const Object& kw) {
    bool beside = holding->load() > 0;
    raw->call("mark", a, kw);
    return Value(beside);
  });
  engine->set("sleep_then_mark", [raw = engine.get()](const List& a, const Object& kw) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kw.find("ms")->as_int()));
    return raw->call("mark", a, kw);
  });
  return engine;
}

// Holds the store as an engine's open does, and stays opening until the
// file $VELK_TEST_LATCH appears (60 s at most).
void open_slowly(const std::string& data_dir) {
  const std::string store = daemon_store_path(data_dir);
  std::filesystem::create_directories(store);
  int fd = open(StoreFiles(store).lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) _exit(1);
  std::string pid = std::to_string(getpid());
  (void)!write(fd, pid.data(), pid.size());
  eventually([] { return std::filesystem::exists(std::getenv("VELK_TEST_LATCH")); }, std::chrono::seconds(60));
  // The fake engine takes no lock of its own: this one is held until the end.
}

int act_as_child() {
  const char* mode = std::getenv("VELK_TEST_CHILD");
  std::vector<std::string> args = own_args();
  if (mode == nullptr || args.size() != 2 || args[1] != "--daemon") return 0;
  if (std::string(mode) == "probe") {
    write_probe_report(args);
    _exit(0);
  }
  if (std::string(mode) == "fake-daemon" || std::string(mode) == "slow-fake-daemon") {
    take_start_report();
    try {
      const char* data_dir = std::getenv("VELK_DATA_DIR");
      if (std::string(mode) == "slow-fake-daemon") open_slowly(data_dir);
      run_daemon(data_dir, open_fake_engine);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[velk-daemon] start-up failed: %s\n", e.what());
    }
    _exit(1);
  }
  return 0;
}

const int acted = act_as_child();

}  // namespace
}  // namespace velk::testing_support
