// Reading the usage log for the report, one line at a time.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "core/unicode.h"
#include "report/usage_report.h"

namespace velk {
namespace {

std::string os_error(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

std::string_view trimmed(const char* data, size_t n) {
  std::string_view s(data, n);
  constexpr const char* kBlank = " \t\r\n\v\f";
  const size_t start = s.find_first_not_of(kBlank);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlank) - start + 1);
}

bool has_high_bytes(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// The entry on one line, or null for a line that is not one JSON object:
// cut off by a writer, or not written by the usage collector at all.
Value entry_of(std::string_view line) {
  if (line.empty() || (has_high_bytes(line) && !is_valid_utf8(line))) return Value();
  try {
    Value v = parse_json(line);
    if (!v.is_object()) return Value();
    return v;
  } catch (const Error&) {
    return Value();
  }
}

// The window test's `ts`: 0 when missing, true and false as 1 and 0.
double ts_of(const Value& entry) {
  const Value* ts = entry.get("ts");
  if (!ts) return 0.0;
  if (ts->is_bool()) return ts->as_bool() ? 1.0 : 0.0;
  if (!ts->is_number()) throw TypeError(std::string("'ts' must be a number, not ") + ts->type_name());
  return ts->as_double();
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { std::free(data); }
};

}  // namespace

void load_entries(const std::string& path, double since_ts, const std::function<void(const Value&)>& keep) {
  // Only a regular file: a FIFO would block the report and a device such as
  // /dev/zero would never end.
  const int fd = open_regular_file(path);
  if (fd < 0) return;  // nothing there: no entries
  std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "r"));
  if (!file) {
    const int err = errno;
    ::close(fd);
    throw OSError(os_error(err, path));
  }

  LineBuffer line;
  ssize_t n;
  while ((n = ::getline(&line.data, &line.capacity, file.get())) >= 0) {
    const Value entry = entry_of(trimmed(line.data, static_cast<size_t>(n)));
    if (!entry.is_null() && ts_of(entry) >= since_ts) keep(entry);
  }
  if (std::ferror(file.get())) throw OSError(os_error(errno, path));
}

}  // namespace velk
