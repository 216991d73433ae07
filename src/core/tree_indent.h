#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace velk {

// Levels of a printed tree that are indented; deeper lines stay at this
// indent. Eighty blanks already push a line off most terminals, and an
// indent that kept growing would make a long chain print in space that
// grows with the square of its length.
inline constexpr int64_t kIndentedLevels = 40;

// Two blanks per level of `depth`, up to kIndentedLevels.
inline std::string tree_indent(int64_t depth) {
  return std::string(static_cast<size_t>(std::clamp<int64_t>(depth, 0, kIndentedLevels)) * 2, ' ');
}

}  // namespace velk
