// The user's home directory, and paths that start from it.
#pragma once

#include <string>

namespace velk {

// HOME when set and non-empty, else the account's entry, else the working
// directory.
std::string home_dir();

// A leading "~" or "~user" replaced by that user's home directory: for "~"
// `home` when it is not empty, else home_dir(). Anything else, and an
// unknown user, unchanged. Every path that velk derives from a directory the
// user named goes through this, so that "~/x" never becomes a directory
// called "~".
std::string expand_user(const std::string& path, const std::string& home = "");

}  // namespace velk
