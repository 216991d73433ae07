// The typed arguments of the summarising and skill-detection operations.
// Defaults match the named operations' defaults.
#pragma once

#include <cstdint>
#include <string>

namespace velk {

// What becomes of the records a new summary covers.
enum class GcStrategy {
  AdditiveOverlay,    // kept as they are
  TieredCompaction,   // kept, at lower importance
  TombstoneArchive,   // soft-deleted: hidden from reads, kept in the log
};

// The strategy a text names; ValueError naming the three for any other.
GcStrategy require_gc_strategy(const std::string& name);
const char* gc_strategy_name(GcStrategy strategy);

struct SummarizeInput {
  std::string tenant;
  int64_t bucket_hours = 24;
  int64_t min_records = 20;
  int64_t summarize_after_hours = 72;
  GcStrategy gc_strategy = GcStrategy::AdditiveOverlay;
};

struct DetectInput {
  std::string tenant;
  int64_t hours = 168;
  double similarity_threshold = 0.85;
  int64_t min_occurrences = 3;
};

}  // namespace velk
