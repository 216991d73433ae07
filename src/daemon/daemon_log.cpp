/*
 * Writes diagnostic lines to standard error and escapes control bytes so that logged request text
 * stays on one line.
 */
#include "daemon/daemon_log.h"

#include <unistd.h>

#include <cstdio>

namespace velk {

void write_stderr(const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(STDERR_FILENO, text.data() + off, text.size() - off);
    // A failed or zero-byte write abandons the rest. A short write resumes from the new offset.
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void log_daemon_line(const std::string& text) { write_stderr("[velk-daemon] " + text + "\n"); }

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    // Bytes 0x00–0x1f and 0x7f become \xNN, e.g. a line feed becomes \x0a. Bytes from 0x80 up pass
    // through, so UTF-8 text stays readable.
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace velk
