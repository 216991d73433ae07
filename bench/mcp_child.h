// A velk-mcp-server started as a child process and spoken to over its
// stdio, as an MCP client does: requests may be sent without waiting for
// earlier replies (the host runs tool calls on a pool of workers), and a
// reading thread hands each reply to the request with its id.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/value.h"

namespace velk::bench {

// The server to start: VELK_SERVER, or build/velk-mcp-server beside the
// folder of the running benchmark.
inline std::string server_binary() {
  if (const char* given = std::getenv("VELK_SERVER"); given && *given) return given;
  char self[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::filesystem::path exe(std::string(self, n > 0 ? static_cast<size_t>(n) : 0));
  return (exe.parent_path().parent_path() / "velk-mcp-server").string();
}

// The pid written in a store's lock file by the process that holds it.
pid_t store_owner(const std::string& data_dir) {
  std::ifstream lock(data_dir + "/memory.lock");
  long pid = 0;
  return lock >> pid ? static_cast<pid_t>(pid) : 0;
}

// Resident memory of a process in megabytes, from /proc; 0 when it is gone.
inline double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

class McpChild {
 public:
  // Starts `binary` with the given extra environment ("NAME=value" each);
  // its stderr goes to `log_path`.
  McpChild(const std::string& binary, const std::vector<std::string>& env, const std::string& log_path) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      if (FILE* log = std::fopen(log_path.c_str(), "a")) dup2(fileno(log), STDERR_FILENO);
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    reader_ = std::thread([this] { read_replies(); });
  }

  ~McpChild() { finish(); }

  pid_t pid() const { return pid_; }

  // Sends a request; the future holds its "result" or throws its error.
  std::future<Value> send(const std::string& method, Object params) {
    std::promise<Value> promise;
    std::future<Value> reply = promise.get_future();
    std::string line;
    {
      std::lock_guard lock(mu_);
      const int64_t id = ++next_id_;
      waiting_.emplace(id, std::move(promise));
      line = to_json(Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    }
    write_line(line);
    return reply;
  }

  void notify(const std::string& method) { write_line(to_json(Object{{"jsonrpc", "2.0"}, {"method", method}})); }

  void initialize() {
    send("initialize", Object{{"protocolVersion", "2025-06-18"},
                              {"capabilities", Object{}},
                              {"clientInfo", Object{{"name", "scale-bench"}, {"version", "1"}}}})
        .get();
    notify("notifications/initialized");
  }

  // A tool call's reply text; a tool error is an exception.
  std::future<std::string> call_async(const std::string& tool, Object args) {
    return std::async(std::launch::deferred, [f = send("tools/call", Object{{"name", tool}, {"arguments", args}})]() mutable {
      Value result = f.get();
      const Value* content = result.get("content");
      std::string text = content && content->is_list() && !content->as_list().empty()
                             ? content->as_list()[0].get("text")->as_str()
                             : "";
      const Value* error = result.get("isError");
      if (error && error->truthy()) throw std::runtime_error(text);
      return text;
    });
  }
  std::string call(const std::string& tool, Object args) { return call_async(tool, std::move(args)).get(); }

  // Closes the server's input, as a client leaving does, and waits for it to end.
  void finish() {
    if (pid_ <= 0) return;
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A daemon the server started may still hold the other end of its output.
    ended_ = true;
    if (reader_.joinable()) reader_.join();
    close(out_);
  }

 private:
  void write_line(std::string line) {
    line += '\n';
    std::lock_guard lock(write_mu_);
    for (size_t done = 0; done < line.size();) {
      ssize_t n = write(in_, line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("the server closed its input");
      done += static_cast<size_t>(n);
    }
  }

  void read_replies() {
    std::string buffer;
    char chunk[1 << 16];
    while (!ended_) {
      pollfd ready{out_, POLLIN, 0};
      if (poll(&ready, 1, 100) == 0) continue;
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1)
        deliver(parse_json(std::string_view(buffer).substr(start, end - start)));
      buffer.erase(0, start);
    }
    std::lock_guard lock(mu_);
    for (auto& [id, promise] : waiting_)
      promise.set_exception(std::make_exception_ptr(std::runtime_error("the server ended")));
    waiting_.clear();
  }

  void deliver(const Value& message) {
    const Value* id = message.get("id");
    if (!id || !id->is_int()) return;
    std::promise<Value> promise;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(id->as_int());
      if (it == waiting_.end()) return;
      promise = std::move(it->second);
      waiting_.erase(it);
    }
    if (const Value* error = message.get("error"))
      promise.set_exception(std::make_exception_ptr(std::runtime_error(to_json(*error))));
    else
      promise.set_value(*message.get("result"));
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::atomic<bool> ended_{false};
  std::thread reader_;
  std::mutex mu_, write_mu_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::promise<Value>> waiting_;
};

}  // namespace velk::bench
