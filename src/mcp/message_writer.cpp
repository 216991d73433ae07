/*
 * Sends each message as one newline-terminated line under mutex_, retrying short writes and EINTR.
 * Any other failure sets broken_, which drops the rest of this message and every later one.
 */
#include "mcp/message_writer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velk::mcp {

void MessageWriter::send(std::string text) {
  const std::string line = std::move(text) + '\n';
  std::lock_guard<std::mutex> lock(mutex_);
  last_sent_.mark();
  size_t done = 0;
  while (!broken_ && done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      broken_ = true;
    }
  }
}

}  // namespace velk::mcp
