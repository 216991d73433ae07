// Which recorded tool names feed the recall and write figures; names are
// compared whole and case-sensitively.
#pragma once

#include <string_view>

namespace velk {

inline bool is_recall_tool(std::string_view tool) { return tool == "recall" || tool == "recall_skill"; }
inline bool is_write_tool(std::string_view tool) { return tool == "remember" || tool == "save_skill"; }

}  // namespace velk
