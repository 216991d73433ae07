// Reads newline-delimited messages from a file descriptor. A line longer than
// the limit is skipped whole (through its newline) and reported, so one
// oversized message costs neither the memory nor the rest of the stream.
#pragma once

#include <cstddef>
#include <string>

namespace velk::mcp {

class LineReader {
 public:
  enum class Status { Line, TooLong, End };

  LineReader(int fd, size_t max_line_bytes) : fd_(fd), max_(max_line_bytes) {}

  // The next line without its "\n" (and without a "\r" before it). A last
  // line without a newline still counts as a line.
  Status next(std::string& line);

 private:
  bool fill();  // false at end of input or on a read error

  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // where the current line begins in buf_
  size_t scanned_ = 0;  // bytes after start_ already searched for "\n"
  bool skipping_ = false;
};

}  // namespace velk::mcp
