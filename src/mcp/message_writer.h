// Writes whole messages, one line each, to the protocol stream. Replies come
// from several threads, so each line is written under one lock and in full.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace velk::mcp {

class MessageWriter {
 public:
  explicit MessageWriter(int fd) : fd_(fd) {}

  // Writes `text` and a newline, in one write. Once the peer is gone every
  // later message is dropped: there is nobody left to read it.
  void send(std::string text);
  // When the latest message began to be written; time_point::min() before any.
  std::chrono::steady_clock::time_point last_sent() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_sent_.load(std::memory_order_relaxed)));
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
  std::atomic<std::chrono::steady_clock::rep> last_sent_{
      std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
};

}  // namespace velk::mcp
