/*
 * Writes, reads and removes the endpoint record that tells server processes where the daemon
 * listens, checking each step because the record holds the token. Writing first creates parent
 * directories with mode 0700. It then goes through a temporary file, created exclusively with mode
 * 0600, that is renamed over the path. Reading opens without following links and accepts only a
 * small regular file owned by this user, not writable by group or others, whose JSON is an object;
 * read_endpoint_file also requires a loopback url and a non-empty token. Removal rereads the file
 * and unlinks it only while its pid and token match the caller's.
 */
#include "daemon/endpoint_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"
#include "daemon/daemon_token.h"

namespace velk {

namespace {

// Caps both the size fstat reports and the bytes actually read, so a large or growing file is
// refused instead of buffered.
constexpr size_t kMaxEndpointBytes = 64 * 1024;

// Reads errno at the moment of the call, so it has to be called right after the failing system
// call.
Error os_error(const std::string& what, const std::string& path) {
  return OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": " + what +
                 " '" + path + "'");
}

// The parsed object of a file that only this user can have written.
std::optional<Object> read_private_json(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the path. O_NONBLOCK keeps open from blocking on a FIFO,
  // which the S_ISREG check then rejects.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::string text;
  // The file must be regular, owned by the effective user and not writable by group or others, or
  // its content could have come from someone else.
  bool safe = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= (off_t)kMaxEndpointBytes;
  if (safe) {
    char buf[4096];
    ssize_t n;
    // Stops at end of file, at a read error, or once the text has grown past the cap, which leaves
    // n positive.
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxEndpointBytes) {
      text.append(buf, static_cast<size_t>(n));
    }
    // Only a clean end of file (n == 0) counts; a read error or reaching the cap rejects the file.
    safe = n == 0;
  }
  close(fd);
  // Invalid UTF-8, a parse failure or a non-object value all give none rather than an exception.
  if (!safe || !is_valid_utf8(text)) return std::nullopt;
  try {
    Value v = parse_json(text);
    if (!v.is_object()) return std::nullopt;
    return v.as_object();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_loopback_url(const Value* url) {
  static const std::string kPrefix = "http://127.0.0.1:";
  if (url == nullptr || !url->is_str()) return false;
  const std::string& s = url->as_str();
  if (s.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  std::string port = s.substr(kPrefix.size());
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(port) <= 65535;
}

}  // namespace

std::string endpoint_text(const std::string& url, const std::string& token, long pid,
                          const std::string& version) {
  Object record{{"url", url}, {"token", token}, {"pid", pid}, {"version", version}};
  return to_json_indented(Value(std::move(record)), 2);
}

// Examples: "/a/b/c" gives "/a/b", "/c" gives "/", "c" gives ".".
std::string parent_directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Recurses toward the root first, so each missing ancestor is created before its child. EEXIST
// from a concurrent creator is accepted; an existing non-directory fails with ENOTDIR.
void make_directories(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  struct stat st{};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
    throw os_error("cannot create directory", dir);
  }
  make_directories(parent_directory(dir));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error("cannot create directory", dir);
}

void write_endpoint_file(const std::string& path, const std::string& text) {
  make_directories(parent_directory(path));
  // The pid and a random suffix keep concurrent writers apart; O_EXCL with O_NOFOLLOW then refuses
  // any file or link already at that name.
  std::string temp = path + ".tmp-" + std::to_string(getpid()) + "-" + make_token(4);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error("cannot create", temp);
  // Sets exactly 0600 whatever the umask did to the mode given to open.
  bool ok = fchmod(fd, 0600) == 0;
  size_t off = 0;
  while (ok && off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    // EINTR is retried; a write of zero bytes ends the loop as a failure.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  // The result of close counts too, so a write error reported only at close still fails the write.
  ok = close(fd) == 0 && ok;
  // rename replaces the path in one step, so readers see either the old record or the whole new
  // one.
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    // The error is built before unlink, which may change errno.
    Error err = os_error("cannot write", path);
    unlink(temp.c_str());
    throw err;
  }
}

std::optional<Object> read_endpoint_file(const std::string& path) {
  std::optional<Object> record = read_private_json(path);
  if (!record) return std::nullopt;
  const Value* token = record->find("token");
  // The url must be a loopback url and the token non-empty text; any other record is treated as
  // absent.
  if (!is_loopback_url(record->find("url")) || token == nullptr || !token->is_str() ||
      token->as_str().empty()) {
    return std::nullopt;
  }
  return record;
}

void remove_endpoint_if_owned(const std::string& path, long pid, const std::string& token) {
  // Applies the same ownership checks as reading but no url check.
  std::optional<Object> record = read_private_json(path);
  if (!record) return;
  const Value* p = record->find("pid");
  const Value* t = record->find("token");
  // pid must be a small integer equal to ours and the token must match; on any mismatch the file
  // is left for the daemon that now owns it.
  if (p && p->is_small_int() && p->as_int() == pid && t && t->is_str() &&
      token_equals(t->as_str(), token)) {
    unlink(path.c_str());
  }
}

}  // namespace velk
