// The report command's JSON output.
#pragma once

#include <string>

#include "report/usage_report.h"

namespace velk {

// The report mapping as to_json_indented(report.build(), 2) writes it, with
// the session records made one at a time rather than held as one list.
std::string report_json(const UsageReport& report);

}  // namespace velk
