// Runs the stdio host in-process on two pipes, so tests can talk to it line
// by line exactly as a client would. Every wait is bounded.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/json.h"
#include "core/value.h"
#include "mcp/server.h"

namespace velk::mcp::testing {

using namespace std::chrono_literals;

class HostHarness {
 public:
  explicit HostHarness(ServerHooks hooks, ServeOptions options = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    to_server_ = in[1];
    from_server_ = out[0];
    server_out_ = out[1];
    server_ = std::thread([this, hooks = std::move(hooks), options, in_fd = in[0]] {
      drain_ = serve_stdio(hooks, in_fd, server_out_, options);
      served_.set_value();
      ::close(in_fd);
      // A call left running may still write its reply: keep its stream open.
      if (drain_ == Drain::Complete) close_server_out();
    });
  }

  ~HostHarness() {
    finish();
    close_server_out();
    ::close(from_server_);
  }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(to_server_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send_line(std::string_view line) { send_raw(std::string(line) + "\n"); }
  void send(const Value& message) { send_line(to_json(message)); }
  void send(const char*) = delete;  // raw text goes through send_line

  // The next line the server wrote, or nullopt after `wait` or at its end.
  std::optional<std::string> next_line(std::chrono::milliseconds wait = 5s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{from_server_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(from_server_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next reply, decoded; a null Value when none came in time.
  Value next(std::chrono::milliseconds wait = 5s) {
    std::optional<std::string> line = next_line(wait);
    return line ? parse_json(*line) : Value();
  }

  Value request(const Value& id, const std::string& method, Value params = Object{}) {
    send(Object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return next();
  }

  void notify(const std::string& method, Value params = Object{}) {
    send(Object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }

  void close_input() {
    if (to_server_ >= 0) ::close(to_server_);
    to_server_ = -1;
  }

  // Whether serve_stdio returned within `wait`, its input left as it is.
  bool wait_served(std::chrono::milliseconds wait) {
    return served_future_.wait_for(wait) == std::future_status::ready;
  }

  // Closes the input and waits for serve_stdio to return.
  Drain finish() {
    close_input();
    if (server_.joinable()) server_.join();
    return drain_;
  }

 private:
  void close_server_out() {
    if (server_out_ >= 0) ::close(server_out_);
    server_out_ = -1;
  }

  int to_server_ = -1;
  int from_server_ = -1;
  int server_out_ = -1;
  std::promise<void> served_;
  std::shared_future<void> served_future_ = served_.get_future().share();
  std::thread server_;
  Drain drain_ = Drain::Complete;
  std::string buffer_;
};

// Holds a tool inside its body until the test opens it.
class Gate {
 public:
  void enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
  }
  bool wait_entered(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace velk::mcp::testing
