/*
 * Finds home directories from HOME or the password database and expands a leading tilde. home_of
 * reads HOME only for the current user; for a named user, or when HOME is unset or empty,
 * account_home asks the password database.
 */
#include "core/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace velk {

namespace {

std::optional<std::string> account_home(const std::string& user) {
  // A 16384-byte buffer for the entry's strings; if it is too small the call returns non-zero and
  // the result is nullopt.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = user.empty() ? getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)
                        : getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> home_of(const std::string& user) {
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home);
  }
  return account_home(user);
}

}  // namespace

std::string home_dir() { return home_of("").value_or("."); }

std::string expand_user(const std::string& path, const std::string& home_given) {
  if (path.empty() || path[0] != '~') return path;
  size_t slash = path.find('/');
  // For "~u/x", slash is 2, so user is "u" and rest is "/x"; for plain "~", user is empty.
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::optional<std::string> home = user.empty() && !home_given.empty() ? home_given : home_of(user);
  if (!home) return path;
  while (!home->empty() && home->back() == '/') home->pop_back();
  std::string rest = slash == std::string::npos ? "" : path.substr(slash);
  std::string out = *home + rest;
  // A home of "/" is stripped to empty, so "~/x" becomes "/x" and "~" alone becomes "" and is
  // returned as "/".
  return out.empty() ? "/" : out;
}

}  // namespace velk
