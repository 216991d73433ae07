// Writing the landscape page: the template found beside the executable, the
// page object embedded as script-safe JSON, the file written in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "core/private_files.h"
#include "core/unicode.h"
#include "landscape/landscape.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

Error os_error(int err, const std::string& path) {
  return OSError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

// The whole file, or throws OSError.
std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, path);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw os_error(err, path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Line ends as one line feed: "\r\n" and a lone "\r" both become "\n".
std::string normalize_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    }
  }
  return out;
}

std::string read_template(const std::string& path) {
  std::string text = read_file(path);
  if (!is_valid_utf8(text)) throw Error("UnicodeDecodeError", "'utf-8' codec can't decode " + path);
  return normalize_line_ends(text);
}

// Creates or truncates `path` and writes `text`. A symbolic link in the
// last component is refused rather than followed, so the page can never be
// redirected onto another file. Like everything else in the data directory
// the page is private to its owner: it names the store's tags and tenant.
void write_page(const std::string& path, const std::string& text) {
  make_private_parent(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(errno, path);
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    throw os_error(err, path);
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw os_error(err, path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw os_error(errno, path);
}

size_t find_body_tag(const std::string& html) {
  static constexpr std::string_view kTag = "<body>";
  for (size_t i = 0; i + kTag.size() <= html.size(); ++i) {
    size_t k = 0;
    while (k < kTag.size() && std::tolower(static_cast<unsigned char>(html[i + k])) == kTag[k]) ++k;
    if (k == kTag.size()) return i;
  }
  return std::string::npos;
}


}  // namespace

std::string render(const std::string& template_html, const Value& data) {
  const std::string script = "<script>window.__VELK_LANDSCAPE = " + to_json_html(data) + ";</script>\n";
  const size_t at = find_body_tag(template_html);
  if (at == std::string::npos) return script + template_html;
  const size_t after = at + std::string_view("<body>").size();
  return template_html.substr(0, after) + "\n" + script + template_html.substr(after);
}

std::string template_path() {
  std::error_code ec;
  const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (!ec) {
    for (const fs::path& candidate :
         {dir / "landscape.html", dir / ".." / "src" / "landscape" / "landscape.html"}) {
      if (fs::exists(candidate, ec)) return candidate.string();
    }
  }
  throw Error("FileNotFoundError", "bundled landscape.html template not found");
}

std::string generate(StoreHandle& db, const std::string& data_dir, const std::string& tenant,
                     const std::string& out_path) {
  const std::string html = read_template(template_path());
  const Value page = build_landscape(db, data_dir, tenant);
  const std::string rendered = render(html, page);
  const std::string path =
      out_path.empty() ? (fs::path(data_dir) / "landscape.html").string() : out_path;
  write_page(path, rendered);
  return path;
}

}  // namespace velk
