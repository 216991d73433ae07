#include "mcp/uri_template.h"

#include <string>

namespace velk::mcp {
namespace {

// Backtracking match; templates have a variable or two, so this stays cheap.
bool match_from(std::string_view tmpl, std::string_view uri, Object& vars) {
  if (tmpl.empty()) return uri.empty();
  if (tmpl.front() != '{') {
    if (uri.empty() || uri.front() != tmpl.front()) return false;
    return match_from(tmpl.substr(1), uri.substr(1), vars);
  }
  size_t close = tmpl.find('}');
  if (close == std::string_view::npos) return false;  // a malformed template matches nothing
  std::string name(tmpl.substr(1, close - 1));
  std::string_view rest = tmpl.substr(close + 1);
  size_t run = uri.find('/');
  if (run == std::string_view::npos) run = uri.size();
  // Prefer the longest value, so "{id}.json" still works against "a.b.json".
  for (size_t len = run; len >= 1; --len) {
    if (match_from(rest, uri.substr(len), vars)) {
      vars.set(name, std::string(uri.substr(0, len)));
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Object> match_uri_template(std::string_view tmpl, std::string_view uri) {
  Object vars;
  if (!match_from(tmpl, uri, vars)) return std::nullopt;
  // Variables were set innermost first; restore template order.
  Object ordered;
  for (auto it = vars.end(); it != vars.begin();) {
    --it;
    ordered.set(it->first, it->second);
  }
  return ordered;
}

}  // namespace velk::mcp
