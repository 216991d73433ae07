// Tool activity for the landscape: calls per tool, counted from the usage
// log as a stream, so memory grows with the number of tools, not the log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"
#include "landscape/landscape.h"

namespace velk {
namespace {

constexpr size_t kReadChunk = 1 << 16;

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The white space that strip() removes, for ASCII text.
std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool line_end(char c) { return c == '\n' || c == '\r'; }

class ToolCounts {
 public:
  void count_line(std::string_view raw) {
    // The collector writes ASCII; a line that is not UTF-8 came from
    // elsewhere or was torn, and is skipped like any unreadable line.
    const bool ascii = is_ascii(raw);
    if (!ascii && !is_valid_utf8(raw)) return;
    const std::string line = ascii ? std::string(trim_ascii(raw)) : strip(raw);
    if (line.empty()) return;
    std::optional<Value> tool;
    try {
      tool = parse_json_member(line, "tool");
    } catch (const Error&) {
      return;
    }
    if (!tool || !tool->truthy()) return;
    // Texts count by themselves; other values (which the collector never
    // writes) by their JSON form, apart from any text.
    std::string key = tool->is_str() ? "s" + tool->as_str() : "j" + to_json(*tool);
    auto [it, added] = index_.try_emplace(std::move(key), rows_.size());
    if (added) rows_.emplace_back(*tool, 0);
    ++rows_[it->second].second;
  }

  List rows() && {
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    List out;
    out.reserve(rows_.size());
    for (auto& [tool, count] : rows_) out.push_back(Object{{"tool", std::move(tool)}, {"count", count}});
    return out;
  }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<Value, int64_t>> rows_;  // first-appearance order
};

}  // namespace

List read_activity(const std::string& data_dir) {
  const std::string path = (std::filesystem::path(data_dir) / "mcp_analytics.jsonl").string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ToolCounts counts;
  std::string pending;
  char buf[kReadChunk];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    // A line ends at a line feed, a carriage return, or both together (the
    // empty line between them is skipped like any blank line).
    size_t start = 0;
    for (size_t end = 0; end < pending.size(); ++end) {
      if (!line_end(pending[end])) continue;
      counts.count_line(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  ::close(fd);
  if (failed) return {};
  counts.count_line(pending);
  return std::move(counts).rows();
}

}  // namespace velk
