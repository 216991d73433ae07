// The tags that give an ordinary record a role of its own. Skills and
// summaries live in the records log like any memory (so export, snapshots
// and gc see them); only these tags set them apart.
#pragma once

namespace velk {

inline constexpr const char* kSkillTag = "skill";
inline constexpr const char* kSummaryTag = "summary";

}  // namespace velk
