/*
 * Checks the head fields the daemon acts on: a digits-only integer parser, the Content-Length
 * check built on it, and the request id check.
 */
#include "daemon/request_fields.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/errors.h"
#include "core/unicode.h"
#include "daemon/daemon_engine.h"

namespace velk {

std::optional<long long> parse_integer(const std::string& text) {
  std::string t = strip(text);
  // Empty text or a lone sign leaves no digit and is refused; " -12 " parses as -12 once stripped.
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t k = i; k < t.size(); ++k) {
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  // strtoll saturates out of range and sets ERANGE, so a 20-digit length is refused instead of
  // clamped.
  if (errno == ERANGE) return std::nullopt;
  return v;
}

size_t content_length(const HttpRequest& req) {
  const std::string* header = req.header("Content-Length");
  if (header == nullptr) return 0;
  std::optional<long long> n = parse_integer(*header);
  if (!n) throw ValueError("invalid Content-Length: " + *header);
  // The sign is checked before the unsigned cast, which would turn -1 into a huge value.
  if (*n < 0 || static_cast<unsigned long long>(*n) > kMaxBodyBytes) {
    throw ValueError("Content-Length out of range: " + *header);
  }
  return static_cast<size_t>(*n);
}

std::optional<std::string> request_id_of(const HttpRequest& req) {
  const std::string* id = req.header(kRequestIdHeader);
  if (id == nullptr) return std::nullopt;
  bool fits = !id->empty() && id->size() <= 128;
  for (char c : *id) fits = fits && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  if (!fits) throw ValueError(std::string("invalid ") + kRequestIdHeader);
  return *id;
}

}  // namespace velk
