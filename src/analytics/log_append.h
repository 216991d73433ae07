// Appending to the usage log, which every server process on one data
// directory shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk {

// Appends `data` (whole lines) to `path` with one write(2) on a descriptor
// opened with O_APPEND, so that batches of concurrent processes never
// interleave; creates the missing directories first (0700) and a missing
// log with mode 0600. Returns the number of
// bytes that reached the file; on failure `error` receives the reason.
size_t append_to_log(const std::string& path, std::string_view data, std::string& error);

}  // namespace velk
