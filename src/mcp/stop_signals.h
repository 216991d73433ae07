// SIGTERM, SIGINT and SIGHUP as an ordinary event: the handler only writes
// the signal's number into a pipe, and the reading loop, which polls that
// pipe beside its input, ends as it does at end of input. No real work ever
// runs inside the handler.
#pragma once

namespace velk::mcp {

class StopSignals {
 public:
  // Installs the handlers; the process has one catcher at a time. When the
  // pipe cannot be made, installs nothing and fd() is -1.
  StopSignals();
  // Puts the earlier handlers back and closes the pipe.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable once a signal has come; hand it to ServeOptions::stop_fd.
  int fd() const { return read_fd_; }
  // The first signal that came, or 0.
  int received() const;

 private:
  int read_fd_ = -1;
};

}  // namespace velk::mcp
