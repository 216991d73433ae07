// Files that velk reads from outside (import directories, the policy file,
// the usage log given to the report) may be anything a user or an attacker
// put there. A FIFO would block the opener forever and a device would never
// end, so such files are opened without blocking and only a regular file is
// accepted.
#pragma once

#include <string>

namespace velk {

// Opens `path` read-only. Returns the descriptor, or -1 with errno ENOENT
// when nothing is there. Throws OSError "cannot open <path>: <reason>" when
// the open fails otherwise, and OSError "<path> is not a regular file" for a
// FIFO, device, socket or directory.
int open_regular_file(const std::string& path);

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace velk
