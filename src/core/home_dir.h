// The user's home directory: HOME when set and non-empty, else the account's
// entry, else the working directory.
#pragma once

#include <string>

namespace velk {

std::string home_dir();

}  // namespace velk
