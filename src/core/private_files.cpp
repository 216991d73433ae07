/*
 * Creates a directory path with mode 0700 one prefix at a time, accepting prefixes that already
 * exist, then confirms that the full path is a directory.
 */
#include "core/private_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace velk {
namespace {

Error os_error(int err, const std::string& path) {
  return OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

}  // namespace

void make_private_dirs(const std::string& dir) {
  if (dir.empty()) return;
  // Starting at 1 skips an empty prefix for absolute paths: "/a/b" tries "/a" and then "/a/b",
  // with the final pos == size step covering the last component.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno, part);
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) throw os_error(errno, dir);
  if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR, dir);
}

void make_private_parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  make_private_dirs(slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace velk
