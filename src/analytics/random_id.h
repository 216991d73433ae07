// Random UUIDs of version 4, for session and install ids.
#pragma once

#include <string>

namespace velk {

std::string uuid4();      // dashed 8-4-4-4-12 form, lowercase
std::string uuid4_hex();  // the same 32 digits without dashes

}  // namespace velk
