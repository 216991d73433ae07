// Reads newline-delimited messages from a file descriptor. A line longer than
// the limit is skipped whole (through its newline) and reported, so one
// oversized message costs neither the memory nor the rest of the stream.
// A stop descriptor, when given, is watched beside the input: once it turns
// readable the reader ends, after the lines it has already received.
// A wait for input may begin by polling without sleep for a while (a spin),
// so that a line that comes soon is taken on a CPU that stayed awake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velk::mcp {

class LineReader {
 public:
  enum class Status { Line, TooLong, End, Stopped };

  LineReader(int fd, size_t max_line_bytes, int stop_fd = -1) : fd_(fd), stop_fd_(stop_fd), max_(max_line_bytes) {}

  // The next line without its "\n" (and without a "\r" before it). A last
  // line without a newline still counts as a line. Waiting for input, it
  // first polls for up to `spin` without sleeping.
  Status next(std::string& line, std::chrono::microseconds spin = {});
  // How many waits for input have begun with a spin.
  uint64_t spins() const { return spins_; }

 private:
  enum class Fill { Data, End, Stopped };
  Fill fill(std::chrono::microseconds spin);
  // False when the stop descriptor turned readable first.
  bool wait_readable(std::chrono::microseconds spin);

  int fd_;
  int stop_fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // where the current line begins in buf_
  size_t scanned_ = 0;  // bytes after start_ already searched for "\n"
  bool skipping_ = false;
  uint64_t spins_ = 0;
};

}  // namespace velk::mcp
