// The one-owner rule: an exclusive flock on the store's lock file, held for
// as long as the store is open. The file holds the owner's pid so that a
// refused open can say who holds the store.
#pragma once

#include <string>

namespace velk {

class StoreLock {
 public:
  // Takes the lock at once or throws StoreLockedError naming the holder.
  explicit StoreLock(const std::string& path);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace velk
