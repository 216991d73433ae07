// A reply or report text split at its line feeds, for tests that look at
// single lines. A text ending in a line feed ends with an empty line.
#pragma once

#include <string>
#include <vector>

namespace velk::test_support {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace velk::test_support
