#include "engine/export_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "engine/ids_and_clock.h"

namespace velk {
namespace {

constexpr const char* kLineage = "lineage";
constexpr const char* kManifest = "MANIFEST.json";
constexpr size_t kMaxManifestBytes = 64 << 20;

Error os_error(const std::string& what) { return OSError(what + ": " + std::strerror(errno)); }

int open_dir_at(int dir, const char* name, bool follow) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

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
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) throw os_error("cannot create " + name);
  write_all(fd.get(), content, name);
  if (sync && ::fsync(fd.get()) != 0) throw os_error("cannot sync " + name);
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> entries_of(int dir, const std::string& what) {
  int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    if (copy >= 0) ::close(copy);
    throw os_error("cannot list " + what);
  }
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

std::string read_small_file(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 && out.size() < kMaxManifestBytes) out.append(buf, n);
  return out;
}

// The files an earlier export wrote, as its manifest names them; empty when
// the manifest is not one of ours.
std::set<std::string> manifest_files(int dir) {
  std::set<std::string> out;
  try {
    Value manifest = parse_json(read_small_file(dir, kManifest));
    const Value* format = manifest.get("format");
    const Value* files = manifest.get("files");
    if (!format || !format->is_str() || format->as_str() != kExportFormat || !files || !files->is_object())
      return out;
    for (const auto& [name, digest] : files->as_object()) out.insert(name);
  } catch (const Error&) {
    return {};
  }
  out.insert(kManifest);
  return out;
}

bool is_regular_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The files of the earlier export in `dir` ("lineage/<name>" for those in
// its folder), when the directory holds them and nothing else. Otherwise the
// refusal names the first thing that is not ours.
std::set<std::string> earlier_export(int dir, const std::string& path) {
  std::set<std::string> ours = manifest_files(dir);
  auto refuse = [&](const std::string& why) {
    return ValueError("refusing to export into " + path + ": " + why +
                      "; choose an empty or new directory, or move the other files away");
  };
  if (ours.empty())
    throw refuse("the directory is not empty and holds no earlier export (no MANIFEST.json of ours)");
  std::set<std::string> found;
  for (const std::string& name : entries_of(dir, path)) {
    if (name == kLineage) {
      Fd folder(open_dir_at(dir, kLineage, false));
      if (folder.get() < 0) throw refuse("lineage is not a folder of an earlier export");
      for (const std::string& file : entries_of(folder.get(), path + "/lineage")) {
        if (!ours.count("lineage/" + file) || !is_regular_at(folder.get(), file))
          throw refuse("lineage/" + file + " was not written by an earlier export");
        found.insert("lineage/" + file);
      }
    } else if (!ours.count(name) || !is_regular_at(dir, name)) {
      throw refuse(name + " was not written by an earlier export");
    } else {
      found.insert(name);
    }
  }
  return found;
}

// The directory `parent` names (absolute), opened one component at a time
// and made where missing. What exists of it is the user's own path and is
// followed as it stands, links included; a directory made here is opened
// without following a link, lest one planted meanwhile send the export
// somewhere else.
int open_parent(const std::string& path, const std::string& parent) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error("cannot open /");
  std::string walked;
  try {
    for (size_t start = 1; start < parent.size();) {
      size_t end = parent.find('/', start);
      if (end == std::string::npos) end = parent.size();
      const std::string part = parent.substr(start, end - start);
      start = end + 1;
      if (part.empty()) continue;
      walked += "/" + part;
      int next = open_dir_at(fd, part.c_str(), true);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) throw os_error("cannot create " + walked);
        next = open_dir_at(fd, part.c_str(), false);
      }
      if (next < 0 && errno == ENOTDIR)
        throw ValueError("refusing to export into " + path + ": " + walked + " is not a directory");
      if (next < 0) throw os_error("cannot open " + walked);
      ::close(fd);
      fd = next;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  return fd;
}

// Moves `name` from one directory to another, never over anything that
// stands there; false with errno set when it does not move.
bool move_new(int from, int to, const std::string& name) {
  if (::renameat2(from, name.c_str(), to, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot refuse to replace: look first.
  struct stat st;
  if (::fstatat(to, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(from, name.c_str(), to, name.c_str()) == 0;
}

// Removes the named files under `dir` and the lineage folder when it is left
// empty. A name that is already gone is no error.
void remove_named(int dir, const std::set<std::string>& names) {
  Fd folder(open_dir_at(dir, kLineage, false));
  for (const std::string& name : names) {
    const bool in_folder = name.rfind("lineage/", 0) == 0;
    if (in_folder && folder.get() < 0) continue;
    int at = in_folder ? folder.get() : dir;
    const std::string file = in_folder ? name.substr(8) : name;
    if (file.empty() || file.find('/') != std::string::npos) continue;
    if (::unlinkat(at, file.c_str(), 0) != 0 && errno != ENOENT) throw os_error("cannot remove " + name);
  }
  if (folder.get() >= 0 && ::unlinkat(dir, kLineage, AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY)
    throw os_error("cannot remove lineage");
}

}  // namespace

ExportDir::ExportDir(const std::string& given) : path_(given) {
  std::string path = given;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/' || slash + 1 == path.size())
    throw ValueError("refusing to export into " + path + ": it names no directory below the root");
  name_ = path.substr(slash + 1);
  if (name_ == "." || name_ == "..") throw ValueError("refusing to export into " + path + ": it is not normalised");
  parent_fd_ = open_parent(path, path.substr(0, slash));
  try {
    stage(path);
  } catch (...) {
    ::close(parent_fd_);
    throw;
  }
}

void ExportDir::stage(const std::string& path) {
  struct stat st;
  if (::fstatat(parent_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) throw ValueError("refusing to export into " + path + ": it is a symbolic link");
    if (!S_ISDIR(st.st_mode)) throw ValueError("refusing to export into " + path + ": it is not a directory");
    Fd dir(open_dir_at(parent_fd_, name_.c_str(), false));
    if (dir.get() < 0) throw os_error("cannot open " + path);
    if (!entries_of(dir.get(), path).empty())
      earlier_ = earlier_export(dir.get(), path);
    else if (::fstat(dir.get(), &st) == 0 && st.st_uid == ::geteuid())
      kept_ = std::move(dir);
    replaces_ = true;
  } else if (errno != ENOENT) {
    throw os_error("cannot inspect " + path);
  }
  staging_ = "." + name_ + ".export-" + new_uuid_v4().substr(0, 8);
  if (::mkdirat(parent_fd_, staging_.c_str(), 0700) != 0) throw os_error("cannot create " + staging_);
  staging_fd_ = open_dir_at(parent_fd_, staging_.c_str(), false);
  if (staging_fd_ < 0) {
    const Error error = os_error("cannot open " + staging_);
    ::unlinkat(parent_fd_, staging_.c_str(), AT_REMOVEDIR);
    throw error;
  }
}

ExportDir::~ExportDir() {
  if (lineage_fd_ >= 0) ::close(lineage_fd_);
  if (staging_fd_ >= 0) {
    if (!committed_) {
      // Only what this export wrote stands in its own sibling.
      try {
        std::set<std::string> written;
        for (const std::string& name : entries_of(staging_fd_, staging_)) written.insert(name);
        if (Fd folder(open_dir_at(staging_fd_, kLineage, false)); folder.get() >= 0)
          for (const std::string& name : entries_of(folder.get(), staging_)) written.insert("lineage/" + name);
        written.erase(kLineage);
        remove_named(staging_fd_, written);
      } catch (const Error&) {
      }
      ::unlinkat(parent_fd_, staging_.c_str(), AT_REMOVEDIR);
    }
    ::close(staging_fd_);
  }
  if (parent_fd_ >= 0) ::close(parent_fd_);
}

void ExportDir::make_lineage() {
  if (::mkdirat(staging_fd_, kLineage, 0700) != 0) throw os_error("cannot create the lineage folder");
  lineage_fd_ = open_dir_at(staging_fd_, kLineage, false);
  if (lineage_fd_ < 0) throw os_error("cannot open the lineage folder");
}

void ExportDir::write_lineage_file(const std::string& name, std::string_view content) {
  create_file(lineage_fd_, name, content, false);
}

void ExportDir::write_file(const std::string& name, std::string_view content, bool sync) {
  create_file(staging_fd_, name, content, sync);
}

void ExportDir::commit() {
  if (::fsync(staging_fd_) != 0) throw os_error("cannot sync the export");
  if (kept_.valid()) {
    fill_kept();
    return;
  }
  if (!replaces_) {
    // A directory made there meanwhile is replaced only when it is empty.
    if (::renameat(parent_fd_, staging_.c_str(), parent_fd_, name_.c_str()) != 0)
      throw os_error("cannot put the export in place at " + path_);
    committed_ = true;
  } else if (::renameat2(parent_fd_, staging_.c_str(), parent_fd_, name_.c_str(), RENAME_EXCHANGE) == 0) {
    committed_ = true;
    remove_earlier(staging_);
  } else if (errno == EINVAL || errno == ENOSYS) {
    // A file system that cannot swap: the earlier export steps aside first.
    const std::string aside = staging_ + "-earlier";
    if (::renameat(parent_fd_, name_.c_str(), parent_fd_, aside.c_str()) != 0)
      throw os_error("cannot move the earlier export at " + path_ + " aside");
    if (::renameat(parent_fd_, staging_.c_str(), parent_fd_, name_.c_str()) != 0) {
      const int error = errno;
      ::renameat(parent_fd_, aside.c_str(), parent_fd_, name_.c_str());
      errno = error;
      throw os_error("cannot put the export in place at " + path_);
    }
    committed_ = true;
    remove_earlier(aside);
  } else {
    throw os_error("cannot put the export in place of the earlier one at " + path_);
  }
  if (::fsync(parent_fd_) != 0) throw os_error("cannot sync the directory of " + path_);
}

// Moves the written files into the user's empty directory, which stays as
// it was (its mode, and a shell standing in it). The manifest goes last, so
// an export cut short reads as none; when a move fails, those made go back
// and the directory is left empty.
void ExportDir::fill_kept() {
  std::vector<std::string> names = entries_of(staging_fd_, staging_);
  std::partition(names.begin(), names.end(), [](const std::string& name) { return name != kManifest; });
  for (size_t moved = 0; moved < names.size(); ++moved) {
    if (move_new(staging_fd_, kept_.get(), names[moved])) continue;
    const Error error = os_error("cannot put the export in place at " + path_);
    while (moved-- > 0) move_new(kept_.get(), staging_fd_, names[moved]);
    throw error;
  }
  committed_ = true;
  ::unlinkat(parent_fd_, staging_.c_str(), AT_REMOVEDIR);
  if (::fsync(kept_.get()) != 0) throw os_error("cannot sync " + path_);
}

// The earlier export, now under the name `at`: its own files go, and so does
// the directory once it is empty. The new export is already in place, so a
// failure here only leaves that directory behind; anything added to it
// meanwhile keeps it, and nothing of the user's is lost.
void ExportDir::remove_earlier(const std::string& at) {
  Fd dir(open_dir_at(parent_fd_, at.c_str(), false));
  if (dir.get() < 0) return;
  try {
    remove_named(dir.get(), earlier_);
  } catch (const Error&) {
    return;
  }
  ::unlinkat(parent_fd_, at.c_str(), AT_REMOVEDIR);
}

}  // namespace velk
