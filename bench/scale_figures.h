// What the scale benchmarks share: the sizes asked for, timing, percentiles,
// a store's size on disk and numbers printed as the README's tables print
// them, so that tables of different programs sit side by side.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velk::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];  // p 1.0: the largest
}

inline uint64_t disk_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// The value of `--name=value` on the command line, or `otherwise`.
inline std::string option(int argc, char** argv, const std::string& name, const std::string& otherwise) {
  for (int i = 1; i < argc; ++i)
    if (std::string arg = argv[i]; arg.rfind("--" + name + "=", 0) == 0) return arg.substr(name.size() + 3);
  return otherwise;
}

// The store sizes of `--sizes=a,b,...` or of VELK_SCALE_SIZES; by default
// one small store, so that `make bench` stays quick.
inline std::vector<size_t> sizes_from(int argc, char** argv) {
  std::string text;
  if (const char* env = std::getenv("VELK_SCALE_SIZES"); env && *env) text = env;
  for (int i = 1; i < argc; ++i)
    if (std::string arg = argv[i]; arg.rfind("--sizes=", 0) == 0) text = arg.substr(8);
  std::vector<size_t> sizes;
  for (size_t at = 0; at < text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    size_t size = 0;
    const char *first = text.data() + at, *last = text.data() + comma;
    if (auto [end, error] = std::from_chars(first, last, size); error != std::errc() || end != last || size == 0)
      throw std::invalid_argument("a size must be a whole number above zero: \"" + std::string(first, last) + "\"");
    sizes.push_back(size);
    at = comma + 1;
  }
  if (sizes.empty()) sizes.push_back(20000);
  return sizes;
}

inline std::string with_commas(double value) {
  std::string digits = std::to_string(static_cast<uint64_t>(value + 0.5)), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace velk::bench
