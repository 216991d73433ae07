#include "engine/wal_checkpointer.h"

#include <algorithm>
#include <system_error>

#include "core/errors.h"

namespace velk {

WalCheckpointer::WalCheckpointer(const std::string& path, const char* vfs) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, vfs);
  // A first read puts the connection in WAL mode; until then a checkpoint
  // through it does nothing.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    throw OSError("cannot open " + path + " for checkpoints: " + message);
  }
}

WalCheckpointer::~WalCheckpointer() {
  stop();
  sqlite3_close(db_);
}

void WalCheckpointer::attach(sqlite3* writer) { sqlite3_wal_hook(writer, on_commit, this); }

void WalCheckpointer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

int WalCheckpointer::on_commit(void* self, sqlite3* writer, const char*, int frames) {
  static_cast<WalCheckpointer*>(self)->committed(writer, frames);
  // The commit has happened whatever becomes of the checkpoint: an error
  // here would report a durable write as failed.
  return SQLITE_OK;
}

void WalCheckpointer::committed(sqlite3* writer, int frames) {
  if (stopping_) return;
  if (frames < frames_seen_) copied_ = 0;  // the log started over
  frames_seen_ = frames;
  if (running_) {
    if (frames < kLogHardLimitFrames) return;
    thread_.join();  // the background copy cannot keep up: wait for it
  }
  // The background passes leave the writer only what came in during the
  // last of them; once that is copied, the next commit starts the log over.
  if (frames >= kLogLimitFrames) return copy_in(writer);
  if (frames - std::min(frames, copied_.load()) < kFramesPerCheckpoint) return;
  if (thread_.joinable()) thread_.join();  // it has finished its last pass
  running_ = true;
  try {
    thread_ = std::thread(&WalCheckpointer::run, this);
  } catch (const std::system_error&) {
    running_ = false;  // no thread to be had: the limit still bounds the log
  }
}

void WalCheckpointer::copy_in(sqlite3* writer) {
  int log = 0;
  int copied = 0;
  if (sqlite3_wal_checkpoint_v2(writer, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK)
    copied_ = copied;
}

// Passes go on while the writer committed more than a few frames during the
// last, but end at the log's limit, where the writer finishes the copy.
// A failed pass (a disk error) ends the run; the store's own writes report
// such trouble, and later commits try again.
void WalCheckpointer::run() {
  int log = 0;
  int copied = 0;
  while (!stopping_ &&
         sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK) {
    copied_ = copied;
    if (log - copied <= kCatchUpFrames || log >= kLogLimitFrames) break;
  }
  running_ = false;
}

}  // namespace velk
