// The deterministic session-resume brief: the newest open threads of a
// tenant (rows tagged "read-first" when any are), their ages, the next steps
// they name, and how to go on. A pure function of its arguments and the
// current time; the resume tool and the daemon's "resume" method share it.
#pragma once

#include <cstdint>
#include <string>

#include "core/value.h"

namespace velk {

// rows: a list of record mappings (anything else, and items that are no
// mappings, count as none); at most max_items threads, negative counting
// from the end. Empty text when no thread remains. Ages are measured
// against now_ms, epoch milliseconds. Timestamps are ordered as given, so
// ones that cannot be compared (null, or text among numbers) raise a
// TypeError, as does a shown tag that is not text.
std::string build_resume_brief(const Value& rows, const std::string& tenant, int64_t max_items,
                               double now_ms);
std::string build_resume_brief(const Value& rows, const std::string& tenant, int64_t max_items = 8);

// For callers holding untyped arguments (the daemon's RPC): tenant must be
// text and max_items a number (truncated toward zero), else a TypeError
// naming the argument.
std::string build_resume_brief(const Value& rows, const Value& tenant, const Value& max_items);

}  // namespace velk
