// The arguments of the RPC method "resume", which the daemon serves itself.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace velk {

struct ResumeRequest {
  Value tenant;       // "default" when absent or empty
  int64_t max_items;  // 8 when absent
};

// The request's kwargs read as "resume" reads them: kwargs absent, null,
// false, zero or empty stand for none; max_items as an integer (integers as
// they are, numbers truncated, booleans as 1 and 0, decimal integer texts).
// Anything else throws the error the reply reports.
ResumeRequest resume_request(const Value& request);

}  // namespace velk
