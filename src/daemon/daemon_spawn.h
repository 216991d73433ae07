// Starting the daemon process: the running server's own executable with
// --daemon, detached in a session of its own, its output appended to
// daemon.log, and VELK_DATA_DIR set to the data directory as given.
#pragma once

#include <string>

#include "daemon/loopback_http.h"

namespace velk {

// The program started as the daemon: the path set here, or else the
// absolute path of the running executable. Never looked up in PATH or the
// working directory. Tests point it at the server binary.
void set_daemon_executable(const std::string& path);
std::string daemon_executable();

// Starts `<executable> --daemon` and returns without waiting for it. Its
// stdin is /dev/null, stdout and stderr go to log_path (opened for
// appending with mode 0600, never through a symbolic link), it inherits no
// other descriptor of the caller, and it is reparented away from the caller
// so that it never lingers as the caller's child. Throws when the log
// cannot be opened or the program cannot be run.
//
// Returns the read end of the daemon's start report (descriptor 3 in the
// daemon, named by VELK_DAEMON_STATUS_FD): the daemon writes why it could
// not start there (see daemon_start_report.h), or closes it once it serves.
Fd spawn_daemon_process(const std::string& data_dir, const std::string& log_path);

}  // namespace velk
