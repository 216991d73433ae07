// Shared fixtures of the daemon tests: a scratch directory, a scripted
// engine, a daemon served on a thread of the test process, and raw HTTP.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "daemon/daemon_server.h"
#include "daemon/daemon_spawn.h"
#include "daemon/loopback_http.h"
#include "daemon/rendezvous.h"

namespace velk::testing_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-daemon-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An engine whose operations the tests script. Every call is recorded.
class FakeEngine : public DaemonEngine {
 public:
  using Op = std::function<Value(const List&, const Object&)>;

  FakeEngine() {
    ops_["echo"] = [](const List& a, const Object& k) { return Value(Object{{"args", a}, {"kwargs", k}}); };
    ops_["raise"] = [](const List&, const Object& k) -> Value {
      throw Error(k.find("type")->as_str(), k.find("message")->as_str());
    };
    ops_["query"] = [this](const List&, const Object&) { return Value(rows); };
    ops_["drain"] = [this](const List&, const Object&) {
      drained = true;
      return Value();
    };
  }

  bool has_operation(const std::string& op) override {
    std::lock_guard lk(mutex_);
    return ops_.count(op) > 0;
  }
  Value call(const std::string& op, const List& args, const Object& kwargs) override {
    Op fn;
    {
      std::lock_guard lk(mutex_);
      calls.push_back({op, args, kwargs});
      fn = ops_.at(op);
    }
    return fn(args, kwargs);
  }
  // Keeps every reply, as if each call changed the store.
  std::string run_once(const CallKey& key, const std::function<std::string()>& call) override {
    {
      std::lock_guard lk(mutex_);
      run_ids.push_back(key.request_id);
      if (auto it = kept_.find(key.request_id); it != kept_.end()) return it->second;
    }
    std::string reply = call();
    std::lock_guard lk(mutex_);
    kept_[key.request_id] = reply;
    return reply;
  }
  bool store_in_place() override { return in_place; }
  void set(const std::string& op, Op fn) {
    std::lock_guard lk(mutex_);
    ops_[op] = std::move(fn);
  }
  void remove(const std::string& op) {
    std::lock_guard lk(mutex_);
    ops_.erase(op);
  }
  size_t count(const std::string& op) {
    std::lock_guard lk(mutex_);
    size_t n = 0;
    for (const auto& c : calls) n += c.op == op;
    return n;
  }

  struct Call {
    std::string op;
    List args;
    Object kwargs;
  };
  std::vector<Call> calls;
  List rows;
  std::vector<std::string> run_ids;  // request ids, in the order they came
  std::atomic<bool> drained{false};
  std::atomic<bool> in_place{true};  // what store_in_place() answers

 private:
  std::mutex mutex_;
  std::map<std::string, Op> ops_;
  std::map<std::string, std::string> kept_;
};

// A daemon serving on a thread of this process. Its graceful exit removes
// the endpoint file and drains the engine as usual, then only stops serving.
class InProcessDaemon {
 public:
  InProcessDaemon(const std::string& data_dir, std::shared_ptr<FakeEngine> engine,
                  DaemonOptions options = {})
      : engine_(std::move(engine)) {
    options.terminate = [this] { exited_ = true; };
    server_ = std::make_unique<DaemonServer>(data_dir, engine_, std::move(options));
    server_->start();
    thread_ = std::thread([this] { server_->serve(); });
  }
  ~InProcessDaemon() {
    server_->stop();
    thread_.join();
    server_.reset();
  }
  DaemonServer& server() { return *server_; }
  const std::string& url() const { return server_->url(); }
  const std::string& token() const { return server_->token(); }
  bool exited() const { return exited_; }

 private:
  std::shared_ptr<FakeEngine> engine_;
  std::unique_ptr<DaemonServer> server_;
  std::thread thread_;
  std::atomic<bool> exited_{false};
};

// A loopback server whose replies the test scripts, for peers that do not
// behave like our daemon. The handler sees each request after its body.
class ScriptedServer {
 public:
  struct Reply {
    int code = 200;
    std::string body;
    bool drop = false;  // close without any reply
  };
  using Handler = std::function<Reply(const HttpRequest&, const std::string& body)>;

  explicit ScriptedServer(Handler handler);
  ~ScriptedServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t requests(const std::string& target);

 private:
  Handler handler_;
  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, size_t> seen_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// This test program's own path, for tests that make it the daemon.
inline std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

inline size_t lines_in(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

// The port of a url "http://127.0.0.1:<port>".
inline int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A connection to 127.0.0.1:port; invalid when it could not be made.
Fd connect_loopback(int port);

// Sends raw bytes to the port and returns everything the peer sent back
// before closing (bounded by 10 s).
std::string raw_exchange(int port, const std::string& bytes);

// The body of a raw reply (after the blank line).
inline std::string body_of(const std::string& raw) {
  size_t p = raw.find("\r\n\r\n");
  return p == std::string::npos ? "" : raw.substr(p + 4);
}

// Waits up to `limit` for pred to hold, looking every 20 ms.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Ends the daemon a test left behind on data_dir, if one still answers.
inline void stop_leftover_daemon(const std::string& data_dir) {
  std::optional<Object> info = read_endpoint(data_dir);
  if (!info || !daemon_healthy(*info)) return;
  request_daemon_shutdown(*info);
  eventually([&] { return !daemon_healthy(*info); });
}

// For one test's length, this program is the daemon that a spawn starts,
// acting out VELK_TEST_CHILD=fake-daemon (child_modes.cpp); a daemon left
// on data_dir is ended afterwards.
class FakeDaemonSpawns {
 public:
  explicit FakeDaemonSpawns(std::string data_dir) : data_dir_(std::move(data_dir)) {
    set_daemon_executable(self_exe());
    setenv("VELK_TEST_CHILD", "fake-daemon", 1);
    setenv("VELK_DAEMON_IDLE_SEC", "60", 1);  // an orphaned daemon ends by itself
  }
  ~FakeDaemonSpawns() {
    stop_leftover_daemon(data_dir_);
    set_daemon_executable("");
    unsetenv("VELK_TEST_CHILD");
    unsetenv("VELK_DAEMON_IDLE_SEC");
  }
  FakeDaemonSpawns(const FakeDaemonSpawns&) = delete;
  FakeDaemonSpawns& operator=(const FakeDaemonSpawns&) = delete;

 private:
  std::string data_dir_;
};

}  // namespace velk::testing_support
