#include "engine/export_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/json.h"
#include "core/private_files.h"
#include "engine/store_files.h"

namespace velk {
namespace {

constexpr const char* kLineage = "lineage";
constexpr const char* kFreshLineage = ".lineage-new";
constexpr const char* kOldLineage = ".lineage-old";
constexpr size_t kMaxManifestBytes = 64 << 20;

Error os_error(const std::string& what) { return OSError(what + ": " + std::strerror(errno)); }

void write_all(int fd, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error("cannot write " + name);
    content.remove_prefix(static_cast<size_t>(n));
  }
}

// A new file at `name` under `dir`: never an existing one, never through a link.
void create_file(int dir, const std::string& name, std::string_view content, bool sync) {
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error("cannot create " + name);
  try {
    write_all(fd, content, name);
    if (sync && ::fsync(fd) != 0) throw os_error("cannot sync " + name);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

bool exists_at(int dir, const char* name, struct stat* st) {
  if (::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) throw os_error(std::string("cannot inspect ") + name);
  return false;
}

std::string read_small_file(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < kMaxManifestBytes) out.append(buf, n);
  ::close(fd);
  return out;
}

bool holds_earlier_export(int dir) {
  struct stat st;
  if (!exists_at(dir, "MANIFEST.json", &st) || !S_ISREG(st.st_mode)) return false;
  try {
    Value manifest = parse_json(read_small_file(dir, "MANIFEST.json"));
    const Value* format = manifest.get("format");
    return format && format->is_str() && format->as_str() == kExportFormat;
  } catch (const Error&) {
    return false;
  }
}

bool is_empty(int dir) {
  int copy = ::dup(dir);
  if (copy < 0) throw os_error("cannot list the export directory");
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    throw os_error("cannot list the export directory");
  }
  bool empty = true;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(d);
  return empty;
}

}  // namespace

ExportDir::ExportDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw os_error("cannot inspect " + path);
    make_private_dirs(path);
  } else if (S_ISLNK(st.st_mode)) {
    throw ValueError("refusing to export into " + path + ": it is a symbolic link");
  } else if (!S_ISDIR(st.st_mode)) {
    throw ValueError("refusing to export into " + path + ": it is not a directory");
  }
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) throw os_error("cannot open " + path);
  if (!is_empty(fd_) && !holds_earlier_export(fd_)) {
    ::close(fd_);
    fd_ = -1;
    throw ValueError("refusing to export into " + path +
                     ": the directory is not empty and holds no earlier export (no MANIFEST.json of ours)");
  }
}

ExportDir::~ExportDir() {
  if (lineage_fd_ >= 0) ::close(lineage_fd_);
  if (fd_ >= 0) ::close(fd_);
}

void ExportDir::remove_folder(const char* name) {
  struct stat st;
  if (!exists_at(fd_, name, &st)) return;
  if (!S_ISDIR(st.st_mode)) {  // a file or a link where a folder of ours belongs: the name only goes
    if (::unlinkat(fd_, name, 0) != 0) throw os_error(std::string("cannot remove ") + name);
    return;
  }
  int sub = ::openat(fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) throw os_error(std::string("cannot open ") + name);
  DIR* d = ::fdopendir(sub);
  if (!d) {
    ::close(sub);
    throw os_error(std::string("cannot list ") + name);
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::unlinkat(sub, e->d_name, 0) != 0 && errno != ENOENT) {
      ::closedir(d);
      throw os_error(std::string("cannot remove ") + name + "/" + e->d_name);
    }
  }
  ::closedir(d);
  if (::unlinkat(fd_, name, AT_REMOVEDIR) != 0) throw os_error(std::string("cannot remove ") + name);
}

void ExportDir::begin_lineage() {
  remove_folder(kFreshLineage);
  if (::mkdirat(fd_, kFreshLineage, 0700) != 0) throw os_error("cannot create the lineage folder");
  lineage_fd_ = ::openat(fd_, kFreshLineage, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lineage_fd_ < 0) throw os_error("cannot open the lineage folder");
}

void ExportDir::write_lineage_file(const std::string& name, std::string_view content) {
  create_file(lineage_fd_, name, content, false);
}

void ExportDir::write_file(const std::string& name, std::string_view content, bool sync) {
  const std::string temp = "." + name + ".tmp";
  if (::unlinkat(fd_, temp.c_str(), 0) != 0 && errno != ENOENT) throw os_error("cannot remove " + temp);
  create_file(fd_, temp, content, sync);
  if (::renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) throw os_error("cannot write " + name);
}

void ExportDir::remove_file(const std::string& name) {
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) throw os_error("cannot remove " + name);
}

void ExportDir::finish_lineage(bool keep) {
  remove_folder(kOldLineage);
  struct stat st;
  if (exists_at(fd_, kLineage, &st) && ::renameat(fd_, kLineage, fd_, kOldLineage) != 0)
    throw os_error("cannot replace the lineage folder");
  if (keep && ::renameat(fd_, kFreshLineage, fd_, kLineage) != 0)
    throw os_error("cannot install the lineage folder");
  remove_folder(kOldLineage);
  if (lineage_fd_ >= 0) ::close(lineage_fd_);
  lineage_fd_ = -1;
  if (::fsync(fd_) != 0) throw os_error("cannot sync the export directory");
}

}  // namespace velk
