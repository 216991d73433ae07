// The spawn lock beside a data directory: whoever holds it starts the
// store's daemon, so that many sessions starting at once start one. It is
// an flock on the file, which the kernel lets go of when its holder dies,
// so a session killed in the middle of its start never blocks the next.
#pragma once

#include <string>

#include "daemon/loopback_http.h"

namespace velk {

class SpawnLock {
 public:
  explicit SpawnLock(std::string path) : path_(std::move(path)) {}
  ~SpawnLock();  // the holder removes the file, then lets go
  SpawnLock(const SpawnLock&) = delete;
  SpawnLock& operator=(const SpawnLock&) = delete;

  // Tries to become the holder, creating the file (and its directory) when
  // missing. True only when this call made us the holder; false while we
  // hold it already or another caller does. The file names the holder's
  // pid. A file that nobody has locked still counts as held while it names
  // another live process: a spawner that only created the file, as earlier
  // versions did. Such a file is judged stale (older than
  // kSpawnLockStaleSec) at the first try only, the one look those versions
  // took. Anything but a regular file there (a directory, a symbolic link)
  // counts as held, as its mere presence did for those versions, and is
  // never followed, written or removed. Throws OSError when the file cannot
  // be made or the pid cannot be written.
  bool take();
  // True from a successful take() until release() or this object goes.
  bool held() const { return held_.valid(); }
  // Lets go, as the destructor does, so that another caller may start the
  // daemon while this one still waits for it.
  void release();

 private:
  std::string path_;
  Fd held_;  // the locked file while we hold it
  bool looked_ = false;
};

}  // namespace velk
