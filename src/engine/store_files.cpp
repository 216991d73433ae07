/*
 * Creates private files and normalizes the data directory from which StoreFiles builds every fixed
 * file name.
 */
#include "engine/store_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace velk {
void touch_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError("cannot create " + path + ": " + std::strerror(errno));
  ::close(fd);
}

StoreFiles::StoreFiles(std::string data_dir) : dir(std::move(data_dir)) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are trimmed, but a lone "/" is kept. An empty path becomes ".", so "" gives
  // "./memory.db".
  if (dir.empty()) dir = ".";
}

}  // namespace velk
