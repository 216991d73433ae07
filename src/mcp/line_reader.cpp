#include "mcp/line_reader.h"

#include <unistd.h>

#include <cerrno>

namespace velk::mcp {

bool LineReader::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

LineReader::Status LineReader::next(std::string& line) {
  for (;;) {
    size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      bool skipped = skipping_ || nl - start_ > max_;
      if (!skipped) {
        line.assign(buf_, start_, nl - start_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
      }
      start_ = nl + 1;
      scanned_ = 0;
      skipping_ = false;
      return skipped ? Status::TooLong : Status::Line;
    }
    scanned_ = buf_.size() - start_;
    if (scanned_ > max_) {  // drop what we have of the long line and keep skipping
      skipping_ = true;
      buf_.clear();
      start_ = scanned_ = 0;
    }
    if (!fill()) {
      bool had_tail = scanned_ > 0;
      bool skipped = skipping_;
      line.assign(buf_, start_, scanned_);
      buf_.clear();
      start_ = scanned_ = 0;
      skipping_ = false;
      if (skipped) return Status::TooLong;
      return had_tail ? Status::Line : Status::End;
    }
  }
}

}  // namespace velk::mcp
