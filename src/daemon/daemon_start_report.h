// How a spawned daemon tells its spawner at once why it could not start,
// instead of leaving it to wait out its spawn wait: a pipe at a fixed
// descriptor, named in the daemon's environment. The daemon writes the
// error's class name, a line feed and its message, or closes the pipe
// without a word once it serves.
#pragma once

#include <optional>
#include <string>

#include "core/errors.h"

namespace velk {

inline constexpr const char* kStartReportEnv = "VELK_DAEMON_STATUS_FD";
inline constexpr int kStartReportFd = 3;

// Daemon side. take_start_report() claims the descriptor when the
// environment names it (and drops the variable); the other two write to it
// once, close it, and do nothing when there is none.
void take_start_report();
void report_start_failure(const Error& error);
void report_started();

// Spawner side: the error a daemon reported on fd, once its report is in;
// none while it says nothing (or has closed the pipe: it started, or died
// without a word). Never blocks.
std::optional<Error> start_failure(int fd);
// True while the daemon has neither reported nor closed the pipe: it is
// alive and still starting. Never blocks.
bool start_pending(int fd);

}  // namespace velk
