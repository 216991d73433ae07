/*
 * Move assignment and reset close the held descriptor before taking the new one.
 */
#include "core/fd.h"

#include <unistd.h>

namespace velk {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace velk
