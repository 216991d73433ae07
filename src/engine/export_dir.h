// The directory an export is written into. The new export is written whole
// into a private sibling and then put in place with one rename, so a failed
// export leaves the earlier one (or nothing) as it was. Every path component
// is opened through a descriptor; the directories above the path are the
// user's own and are followed as they stand, but the path itself may not be
// a symbolic link. An existing directory is replaced only when it is empty
// or holds an earlier export and nothing else (each of its files named in
// its MANIFEST.json); only those files are removed. An empty directory of
// the user's own is kept instead, and the files are moved into it. New
// directories are made with mode 0700 and files with 0600.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace velk {

// The marker MANIFEST.json carries, by which an earlier export is known.
inline constexpr const char* kExportFormat = "velk-export";
// From version 2 on, an export marks every chain start past its first
// record as a graft ("chain_graft"); one of version 1, written before
// grafts were recorded, may start a chain anywhere without a mark.
inline constexpr int kExportVersion = 2;

class ExportDir {
 public:
  // Opens the parent (making missing directories), checks what stands at
  // `path` and makes the private sibling the export is written into. Throws
  // ValueError when the export may not go there, OSError when it cannot.
  explicit ExportDir(const std::string& path);
  // Removes the sibling unless the export was put in place.
  ~ExportDir();
  ExportDir(const ExportDir&) = delete;
  ExportDir& operator=(const ExportDir&) = delete;

  // Makes the lineage folder, before any lineage file is written.
  void make_lineage();
  // Writes lineage/<name> (name without slashes).
  void write_lineage_file(const std::string& name, std::string_view content);
  // Writes a file at the top of the export. `sync` waits for the disk; a
  // data file need not, since the manifest's digest exposes one that a
  // crash left torn.
  void write_file(const std::string& name, std::string_view content, bool sync);
  // Puts the written export in place of what stood at the path, then
  // removes the files of the earlier export.
  void commit();

 private:
  // Checks what stands at `path` and makes the sibling.
  void stage(const std::string& path);
  void fill_kept();
  void remove_earlier(const std::string& at);

  std::string path_, name_, staging_;
  int parent_fd_ = -1;
  int staging_fd_ = -1;
  int lineage_fd_ = -1;
  bool replaces_ = false;            // a directory stands at the path
  Fd kept_;                          // that directory, when it is empty and the user's: filled, not replaced
  std::set<std::string> earlier_;    // the earlier export's files, "lineage/<name>" for its folder
  bool committed_ = false;
};

}  // namespace velk
