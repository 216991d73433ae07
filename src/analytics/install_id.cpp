#include "analytics/install_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "analytics/random_id.h"
#include "core/errors.h"
#include "core/home_dir.h"
#include "core/private_files.h"
#include "core/unicode.h"

namespace velk {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Best effort: a location that cannot be written leaves the id unstored.
// The id is the user's own, so its directory and file are private.
void store(const std::string& path, const std::string& id) {
  try {
    make_private_parent(path);
  } catch (const Error&) {
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written;
  do {
    written = ::write(fd, id.data(), id.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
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
