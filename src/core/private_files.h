// Directories and files that only their owner may open. Everything velk
// keeps on disk (memories, tokens, usage figures, the install id) is
// private to the user who runs it, whatever the umask says.
#pragma once

#include <string>

namespace velk {

// Creates `dir` and every missing parent with mode 0700; a umask can only
// narrow that. Directories that exist are left as they are. Throws OSError
// "[Errno N] <reason>: '<path>'" naming the component that could not be
// made, or `dir` itself when it exists but is not a directory.
void make_private_dirs(const std::string& dir);

// make_private_dirs for the directory part of `path`; a bare file name
// needs none.
void make_private_parent(const std::string& path);

}  // namespace velk
