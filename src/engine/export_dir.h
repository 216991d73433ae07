// The directory an export is written into, handled through a descriptor so
// that no symbolic link planted in it is ever followed. A new directory is
// made with mode 0700 and files with 0600. A directory that already holds
// anything must hold an earlier export (its MANIFEST.json), which the new
// export then replaces in full; any other non-empty directory is refused, so
// a user's files are never overwritten.
#pragma once

#include <string>
#include <string_view>

namespace velk {

// The marker MANIFEST.json carries, by which an earlier export is known.
inline constexpr const char* kExportFormat = "velk-export";

class ExportDir {
 public:
  // Opens or creates the directory; throws ValueError or OSError when it may
  // not be written.
  explicit ExportDir(const std::string& path);
  ~ExportDir();
  ExportDir(const ExportDir&) = delete;
  ExportDir& operator=(const ExportDir&) = delete;

  // Starts a fresh lineage folder beside the current one.
  void begin_lineage();
  // Writes lineage/<name> of the fresh folder (name without slashes).
  void write_lineage_file(const std::string& name, std::string_view content);
  // Writes a file at the top of the directory through a temporary file and
  // a rename, so the name ends up a regular file whatever stood there.
  // `sync` waits for the disk; a data file need not, since the manifest's
  // digest exposes one that a crash left torn.
  void write_file(const std::string& name, std::string_view content, bool sync);
  // Removes a top-level file of an earlier export, when present.
  void remove_file(const std::string& name);
  // Puts the fresh lineage folder in place of the old one (or, with
  // `keep` false, removes the old one and installs none).
  void finish_lineage(bool keep);

 private:
  void remove_folder(const char* name);

  int fd_ = -1;
  int lineage_fd_ = -1;
};

}  // namespace velk
