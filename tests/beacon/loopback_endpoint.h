// A telemetry endpoint on 127.0.0.1 for beacon tests: it records every
// request and answers with the status the test sets, optionally holding
// its answer until the test releases it (at most ten seconds).
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::beacon_test {

struct Received {
  std::string method, path, body, content_type, user_agent;
};

class LoopbackEndpoint {
 public:
  LoopbackEndpoint() {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the loop runs is lost; wait for the loop.
    for (int i = 0; i < 10000 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~LoopbackEndpoint() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path = "/_functions/events") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set_status(int status) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
  }
  void set_redirect(const std::string& location) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = 302;
    location_ = location;
  }
  void hold_answers() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  std::vector<Received> received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  // Waits at most ten seconds for `n` requests.
  bool wait_for(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mu_);
    received_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                         req.get_header_value("User-Agent")});
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !held_; });
    res.status = status_;
    if (!location_.empty()) res.set_header("Location", location_);
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int status_ = 204;
  std::string location_;
  bool held_ = false;
  std::vector<Received> received_;
};

// A socket that listens on 127.0.0.1 and never accepts: connections complete
// in the kernel's backlog and no answer ever comes.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentEndpoint() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/_functions/events"; }

 private:
  int fd_;
  int port_;
};

}  // namespace velk::beacon_test
