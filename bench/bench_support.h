// What the benchmark programs share: pseudo-English text, a scratch
// directory removed at exit, and a collector that records nothing.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/value.h"
#include "toolcore/runtime.h"

namespace velk::bench {

// Pseudo-English text: a fixed vocabulary with a Zipf-like distribution, so
// that common words are common and queries hit realistic posting lengths.
class TextSource {
 public:
  explicit TextSource(uint32_t seed) : rng_(seed) {
    std::mt19937 words_rng(7);
    const char* syllables[] = {"ka", "lo", "mi",  "ter", "an", "sol", "ve", "ri", "dun", "pa",  "qu", "el",
                               "or", "ne", "sta", "bri", "ce", "mo",  "ux", "ta", "lin", "gor", "fe", "zu"};
    for (int i = 0; i < 8000; ++i) {
      std::string w;
      int n = 1 + static_cast<int>(words_rng() % 3);
      for (int k = 0; k < n; ++k) w += syllables[words_rng() % 24];
      words_.push_back(w);
    }
  }
  std::string word() {
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    return words_[static_cast<size_t>(words_.size() * u * u * u)];
  }
  std::string payload() {
    std::string text;
    while (text.size() < 170) text += word() + " ";
    return velk::to_json(Object{{"content", text}});  // about 200 bytes
  }
  List tags() { return List{"tag" + std::to_string(rng_() % 50), "area" + std::to_string(rng_() % 20)}; }
  std::string query() {
    std::string q;
    int n = 3 + static_cast<int>(rng_() % 4);
    for (int i = 0; i < n; ++i) q += (i ? " " : "") + word();
    return q;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

// The run's temporary directory, removed when the program ends.
class ScratchRoot {
 public:
  ScratchRoot() {
    char pattern[] = "/tmp/ondrel-bench-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchRoot() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline const std::string& scratch_root() {
  static ScratchRoot root;
  return root.path();
}

// A tool runtime's collector that keeps nothing, so a benchmark measures
// the tools and not the usage log.
class QuietCollector : public Collector {
 public:
  void record_call(const std::string&, double, bool, const Value&) override {}
  void set_depth_provider(std::function<Value()>) override {}
  Value snapshot() override { return Object{}; }
  TelemetryState telemetry_state() const override { return TelemetryState::NoEndpoint; }
};

}  // namespace velk::bench
