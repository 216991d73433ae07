#include "core/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace velk {

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return ".";
}

}  // namespace velk
