// Showing the landscape page in the user's browser.
#pragma once

#include <string>

namespace velk {

// "file://" and the path made absolute, every byte outside the unreserved
// characters and "/" percent-encoded: a path with blanks, "#", "?" or "%"
// still names the same file.
std::string file_url(const std::string& path);

// Starts `xdg-open <url>` from an argument vector (never a shell), detached,
// with its standard streams on /dev/null and no descriptor of ours; does not
// wait for it. Returns false when no opener could be started.
bool open_in_browser(const std::string& url);

}  // namespace velk
