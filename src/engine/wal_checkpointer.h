// Copies committed pages from the write-ahead log back into the database
// file on a thread of its own, through a second connection, so that no
// commit (and so no holder of the store's lock) waits for that copy and its
// fsyncs. SQLite would otherwise run it inside whichever commit let the log
// pass a thousand pages.
//
// The log starts over only once a checkpoint has copied every frame in it,
// and commits arriving during a background pass keep it from getting there:
// so once the log passes kLogLimitFrames, the writer copies the little that
// is left itself, and the next commit starts the log over. Should the
// background copy fall behind so far that the log reaches
// kLogHardLimitFrames, the writer waits for it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>

namespace velk {

class WalCheckpointer {
 public:
  // Frames written after which a background checkpoint starts.
  static constexpr int kFramesPerCheckpoint = 1000;
  // A background checkpoint goes on copying while more than this many
  // frames arrived during its last pass, so that little is left for the writer.
  static constexpr int kCatchUpFrames = 64;
  // The log's length at which the writer copies what is left itself.
  static constexpr int kLogLimitFrames = 10000;
  // The log's length at which the writer waits for a running copy.
  static constexpr int kLogHardLimitFrames = 2 * kLogLimitFrames;

  // Opens the second connection to the database at `path`, already in WAL
  // mode, through `vfs`; throws OSError when it cannot.
  WalCheckpointer(const std::string& path, const char* vfs);
  // Waits for a running checkpoint and closes the connection.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Installs itself as `writer`'s WAL hook, which also turns off SQLite's
  // own checkpoints in the commit.
  void attach(sqlite3* writer);
  // Waits for a running checkpoint; later commits start none.
  void stop();
  // True while a background copy runs more than a checkpoint's worth behind
  // the log: a writer of many pages waits for it between its commits, so
  // that it, and not the next small commit to reach the log's limit, waits
  // for its pages to be copied back.
  bool behind() const { return running_ && !stopping_ && frames_seen_ - copied_ > kFramesPerCheckpoint; }

 private:
  static int on_commit(void* self, sqlite3* writer, const char* schema, int frames);
  void committed(sqlite3* writer, int frames);
  // A checkpoint in the committing thread.
  void copy_in(sqlite3* writer);
  void run();

  sqlite3* db_ = nullptr;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  // How far into the log the last checkpoint copied.
  std::atomic<int> copied_{0};
  // The log's length at the last commit (written by committing threads only,
  // which the store serialises).
  std::atomic<int> frames_seen_{0};
};

}  // namespace velk
