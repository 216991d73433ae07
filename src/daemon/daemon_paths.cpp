/*
 * Names the files kept beside a data directory, and parses dotted version text for ordering. A
 * path is expanded, normalised, made absolute, resolved through symbolic links and normalised
 * again; split then yields its parent and last component, from which each side file is named. A
 * version is cut at dots, each piece is read like Python's int() into sign and digits, and two
 * versions compare piece by piece.
 */
#include "daemon/daemon_paths.h"

#include <filesystem>

#include "core/home_dir.h"
#include "core/text_form.h"

namespace velk {

namespace {

struct SplitPath {
  std::string parent;
  std::string name;
};

// split("/srv/data") gives {"/srv", "data"}, and "/data" gives {"/", "data"}. The "." case applies
// only if resolution left a bare relative name.
SplitPath split(const std::string& data_dir) {
  std::string p = resolve_data_dir(data_dir);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {".", p};
  if (slash == 0) return {"/", p.substr(1)};
  return {p.substr(0, slash), p.substr(slash + 1)};
}

// This avoids a "./" prefix and doubled separators, e.g. join("/", "x.daemon.json") is
// "/x.daemon.json".
std::string join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// ASCII white space: space, plus tab through carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal integer as int() reads it: blanks around, an optional sign,
// digits with single underscores between them.
std::optional<VersionPiece> parse_piece(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  VersionPiece piece;
  // The sign comes after the blanks; a lone "+" or "-" leaves nothing and is rejected just below.
  if (b < e && (text[b] == '+' || text[b] == '-')) piece.negative = text[b++] == '-';
  if (b == e) return std::nullopt;
  bool after_digit = false;
  for (size_t i = b; i < e; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      // Leading zeros are dropped, so "007" stores "7". An all-zero piece such as "-0_0" ends up
      // with empty digits and is fixed below.
      if (!(piece.digits.empty() && c == '0')) piece.digits += c;
      after_digit = true;
    } else if (c == '_' && after_digit && i + 1 < e) {
      after_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!after_digit) return std::nullopt;
  if (piece.digits.empty()) {
    // Zero has one form, with no sign, so "-0" equals "0".
    piece.digits = "0";
    piece.negative = false;
  }
  return piece;
}

int compare_pieces(const VersionPiece& a, const VersionPiece& b) {
  // Differing signs decide at once; zero counts as non-negative.
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  // With no leading zeros, more digits means a larger magnitude, e.g. "10" > "9". Equal lengths
  // compare digit by digit, as numbers do.
  int magnitude = a.digits.size() != b.digits.size()
                      ? (a.digits.size() < b.digits.size() ? -1 : 1)
                      : a.digits.compare(b.digits);
  magnitude = magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0);
  // For negatives the order flips: -10 < -9.
  return a.negative ? -magnitude : magnitude;
}

}  // namespace

// "a//./b/" becomes "a/b", "" becomes "." and "/" stays "/".
std::string normalise_path(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string out = absolute ? "/" : "";
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      // For an absolute path out starts as "/", so the first component gets no second separator.
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out.empty() ? "." : out;
}

std::string daemon_store_path(const std::string& data_dir) {
  return normalise_path(expand_user(data_dir));
}

std::string resolve_data_dir(const std::string& data_dir) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(daemon_store_path(data_dir), ec);
  // If absolute() fails, the expanded and normalised text is used unresolved.
  if (ec) return daemon_store_path(data_dir);
  // weakly_canonical resolves links along the existing prefix and keeps the rest as written. On
  // error the absolute path is used instead.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return normalise_path((ec ? path : resolved).string());
}

std::string endpoint_file_path(const std::string& data_dir) {
  SplitPath p = split(data_dir);
  return join(p.parent, p.name + ".daemon.json");
}

std::string spawn_lock_path(const std::string& data_dir) {
  SplitPath p = split(data_dir);
  return join(p.parent, p.name + ".daemon.spawnlock");
}

std::string daemon_log_path(const std::string& data_dir) {
  // The log belongs to the parent directory, so data directories sharing a parent share one
  // daemon.log.
  return join(split(data_dir).parent, "daemon.log");
}

std::string pkg_version() {
#ifdef VELK_VERSION
  std::string v = VELK_VERSION;
  // A VELK_VERSION defined as empty also reads "unknown".
  return v.empty() ? "unknown" : v;
#else
  return "unknown";
#endif
}

std::optional<VersionNumber> version_tuple(const Value& version) {
  // A non-text value is read through str.
  std::string text = version.is_str() ? version.as_str() : str(version);
  VersionNumber out;
  size_t i = 0;
  while (true) {
    size_t dot = text.find('.', i);
    std::optional<VersionPiece> piece =
        parse_piece(text.substr(i, dot == std::string::npos ? std::string::npos : dot - i));
    if (!piece) return std::nullopt;
    out.push_back(*piece);
    if (dot == std::string::npos) return out;
    i = dot + 1;
  }
}

int compare_versions(const VersionNumber& a, const VersionNumber& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    int c = compare_pieces(a[i], b[i]);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  // The shorter number is the lesser when it prefixes the other, e.g. 0.2 < 0.2.0.
  return a.size() < b.size() ? -1 : 1;
}

bool understands_request_ids(const Value& version) {
  // The threshold is parsed once, and "0.2.0" always parses, so the dereference holds.
  static const VersionNumber first = *version_tuple(Value("0.2.0"));
  std::optional<VersionNumber> v = version_tuple(version);
  // An unparsable version such as "unknown" counts as older.
  return v && compare_versions(*v, first) >= 0;
}

}  // namespace velk
