// The typed arguments of the engine's operations, for C++ callers that skip
// call-by-name. Defaults match the named operations' defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk {

struct WriteInput {
  std::string tenant;
  std::string scope = "workspace";
  std::string mem_type = "long_term";
  std::string payload;  // JSON text, stored as given
  std::vector<std::string> tags;
  std::vector<std::string> caused_by;
  std::optional<double> importance;  // absent: 0.5; clamped to 0..1
  std::string actor = "agent";
  std::optional<std::string> idempotency_key;
};

struct RecallInput {
  std::string query;
  std::string tenant;
  int64_t budget_tokens = 4000;
  int64_t top_k = 20;
  std::optional<std::vector<std::string>> tag_filter;
  std::optional<int64_t> as_of_ms;
};

struct EpisodicInput {
  std::string cue;
  std::string tenant;
  std::optional<std::string> subject;
  std::optional<std::string> kind;
  int64_t top_k = 10;
  int64_t budget_tokens = 4000;
};

struct ReplayInput {
  std::string tenant;
  std::string actor = "velk-mcp";
  std::optional<std::string> idempotency_key;
  int64_t max_candidates = 16;
  int64_t max_per_subject = 2;
  double min_score = 0.10;
  int64_t scan_limit = 50000;
};

struct FeedbackInput {
  std::string tenant;
  std::string query;
  std::vector<std::string> used;
  std::vector<std::string> unused;
  std::optional<double> quality;
};

}  // namespace velk
