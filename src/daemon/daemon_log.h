// The daemon's diagnostics: lines on standard error, which the spawner
// appends to daemon.log.
#pragma once

#include <string>

namespace velk {

// Writes text to standard error in one piece, so that lines of concurrent
// threads never interleave.
void write_stderr(const std::string& text);

// One line: "[velk-daemon] ", text and a line feed.
void log_daemon_line(const std::string& text);

// A request line as it may appear in a log: control bytes escaped.
std::string printable(const std::string& s);

}  // namespace velk
