/*
 * Splits the bytes of one file descriptor into lines. next() looks for a newline in what is
 * buffered, resuming where its last search stopped, and calls fill() only when none is there.
 * fill() first drops the lines already handed out, then waits through wait_readable() and reads
 * one chunk. A stop is noticed only inside that wait, so lines already buffered are still returned
 * first.
 */
#include "mcp/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/spin_wait.h"

namespace velk::mcp {

bool LineReader::wait_readable(std::chrono::microseconds spin) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  const nfds_t watched = stop_fd_ < 0 ? 1 : 2;
  if (spin > spin.zero()) {
    ++spins_;
    if (spin_poll(fds, watched, spin)) return fds[1].revents == 0;
  }
  // Without a stop descriptor there is nothing else to watch, and the blocking read waits by
  // itself.
  if (stop_fd_ < 0) return true;
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the read report the failure
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

LineReader::Fill LineReader::fill(std::chrono::microseconds spin) {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  char chunk[65536];
  for (;;) {
    if (!wait_readable(spin)) return Fill::Stopped;
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return Fill::Data;
    }
    if (n < 0 && errno == EINTR) continue;
    return Fill::End;
  }
}

LineReader::Status LineReader::next(std::string& line, std::chrono::microseconds spin) {
  for (;;) {
    size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      // A line of exactly max_ bytes passes: with max_ 10, an 11-byte line is reported as TooLong.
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
    // skipping_ carries over until the next newline, which ends the skipped line.
    if (scanned_ > max_) {  // drop what we have of the long line and keep skipping
      skipping_ = true;
      buf_.clear();
      start_ = scanned_ = 0;
    }
    const Fill filled = fill(spin);
    if (filled == Fill::Stopped) return Status::Stopped;  // a line not yet whole is no request
    if (filled == Fill::End) {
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
