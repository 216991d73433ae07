// The velk-report command: options, the run, and its exit statuses (0 after
// a report or the empty-data notice, 2 for a usage error, 1 for any other
// error).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velk {

// `args` as the process got them, the program name first.
int run_report_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// <VELK_DATA_DIR, or ~/.velk/data>/mcp_analytics.jsonl, read at each call.
std::string default_usage_log_path();

}  // namespace velk
