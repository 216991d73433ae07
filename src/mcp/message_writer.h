// Writes whole messages, one line each, to the protocol stream. Replies come
// from several threads, so each line is written under one lock and in full.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "core/spin_wait.h"

namespace velk::mcp {

class MessageWriter {
 public:
  explicit MessageWriter(int fd) : fd_(fd) {}

  // Writes `text` and a newline, in one write. Once the peer is gone every
  // later message is dropped: there is nobody left to read it.
  void send(std::string text);
  // When the latest message began to be written; time_point::min() before any.
  std::chrono::steady_clock::time_point last_sent() const { return last_sent_.get(); }

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
  SharedMoment last_sent_;
};

}  // namespace velk::mcp
