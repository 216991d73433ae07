// Files that velk reads from outside (import directories, the policy file,
// the usage log given to the report) may be anything a user or an attacker
// put there. A FIFO would block the opener forever and a device would never
// end, so such files are opened without blocking and only a regular file is
// accepted.
#pragma once

#include <string>

namespace velk {

// Opens `path` read-only. Returns the descriptor, or -1 with errno ENOENT
// when nothing is there. Throws OSError "cannot open <path>: <reason>" when
// the open fails otherwise, and OSError "<path> is not a regular file" for a
// FIFO, device, socket or directory.
int open_regular_file(const std::string& path);

}  // namespace velk
