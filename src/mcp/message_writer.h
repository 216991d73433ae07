// Writes whole messages, one line each, to the protocol stream. Replies come
// from several threads, so each line is written under one lock and in full.
#pragma once

#include <mutex>
#include <string>

namespace velk::mcp {

class MessageWriter {
 public:
  explicit MessageWriter(int fd) : fd_(fd) {}

  // Writes `text` and a newline, in one write. Once the peer is gone every
  // later message is dropped: there is nobody left to read it.
  void send(std::string text);

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;
};

}  // namespace velk::mcp
