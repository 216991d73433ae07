#include "analytics/install_id.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "analytics/random_id.h"
#include "core/unicode.h"

namespace velk {
namespace {

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return ".";
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Best effort: a location that cannot be written leaves the id unstored.
void store(const std::string& path, const std::string& id) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << id;
}

}  // namespace

std::string install_id_path() {
  const char* env = std::getenv("VELK_INSTALL_ID_FILE");
  if (env && *env) return env;
  return home_dir() + "/.velk/.install_id";
}

std::string resolve_install_id() {
  const std::string path = install_id_path();
  // A directory opens fine but reads nothing, so it falls to minting too.
  std::optional<std::string> text = read_file(path);
  if (text && is_valid_utf8(*text)) {
    std::string id = strip(*text);
    if (!id.empty()) return id;
  }
  std::string id = uuid4_hex();
  store(path, id);
  return id;
}

}  // namespace velk
