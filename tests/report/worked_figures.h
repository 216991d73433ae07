// The usage log of the worked figures: session A writes once and recalls
// three times (one failed); session B calls "stats" once, earlier.
#pragma once

#include <string>
#include <vector>

namespace velk::report_test {

// Entries are out of ts order: B's stats call at 90 sorts B first. Five calls with one failure
// make 20.0%. Recalls: 2 of 3 returned results (66.7%), 7 results / 3 is 2.3, 300 + 600 is 900
// tokens, and the top scores of the two with results average (0.8 + 0.6) / 2 = 0.7. 900 / 500
// gives 1.8 and 900 / 1500 gives 0.6. A lasts 145.5 − 100 = 45.5 s. Latencies 3, 5, 10, 20, 40
// give p50 10.0 and p99 20 + 0.96 × 20 = 39.2; recall's 10, 20, 40 give p99 39.6 and average 23.3.
inline const std::vector<std::string> kWorkedLog = {
    R"({"ts": 100.0, "session_id": "aaaaaaaa-1111-4111-8111-111111111111", "session_seq": 1, "tool": "remember", "latency_ms": 5.0, "ok": true, "install_id": "0123456789abcdef0123456789abcdef", "tenant": "default", "result_count": 0, "tokens": 0, "top_score": 0.0, "payload_tokens": 500})",
    R"({"ts": 110.0, "session_id": "aaaaaaaa-1111-4111-8111-111111111111", "session_seq": 2, "tool": "recall", "latency_ms": 20.0, "ok": true, "install_id": "0123456789abcdef0123456789abcdef", "tenant": "default", "result_count": 2, "tokens": 300, "top_score": 0.8, "payload_tokens": 0})",
    R"({"ts": 130.0, "session_id": "aaaaaaaa-1111-4111-8111-111111111111", "session_seq": 3, "tool": "recall", "latency_ms": 40.0, "ok": false, "install_id": "0123456789abcdef0123456789abcdef", "tenant": "default", "result_count": 0, "tokens": 0, "top_score": 0.0, "payload_tokens": 0})",
    R"({"ts": 90.0, "session_id": "bbbbbbbb-2222-4222-8222-222222222222", "session_seq": 1, "tool": "stats", "latency_ms": 3.0, "ok": true, "install_id": "fedcba9876543210fedcba9876543210", "tenant": "work", "result_count": 0, "tokens": 0, "top_score": 0.0, "payload_tokens": 0})",
    R"({"ts": 145.5, "session_id": "aaaaaaaa-1111-4111-8111-111111111111", "session_seq": 4, "tool": "recall", "latency_ms": 10.0, "ok": true, "install_id": "0123456789abcdef0123456789abcdef", "tenant": "default", "result_count": 5, "tokens": 600, "top_score": 0.6, "payload_tokens": 0})",
};

// The report of kWorkedLog as the command writes it with --format json.
inline const std::string kWorkedJson = R"({
  "total_calls": 5,
  "total_errors": 1,
  "error_rate": 20.0,
  "unique_tenants": 2,
  "unique_installs": 2,
  "all_tool_p50_ms": 10.0,
  "all_tool_p99_ms": 39.2,
  "recall_precision": {
    "hit_rate_pct": 66.7,
    "avg_top_score": 0.7,
    "avg_results_per_recall": 2.3,
    "total_recalls": 3,
    "recalls_with_results": 2
  },
  "memory_roi": {
    "tokens_served_from_recall": 900,
    "memories_written": 1,
    "memories_written_tokens": 500,
    "est_file_reads_avoided": 0.6,
    "write_to_read_ratio": 1.8
  },
  "sessions": {
    "total_sessions": 2,
    "sessions": [
      {
        "session_id": "bbbbbbbb-2222-4222-8222-222222222222",
        "install_id": "fedcba9876543210fedcba9876543210",
        "duration_s": 0.0,
        "calls": 1,
        "recalls": 0,
        "recall_hits": 0,
        "recall_hit_rate_pct": 0.0,
        "recall_tokens": 0,
        "avg_top_score": 0.0,
        "writes": 0,
        "write_tokens": 0,
        "est_file_reads_avoided": 0.0,
        "write_to_read_ratio": 0.0
      },
      {
        "session_id": "aaaaaaaa-1111-4111-8111-111111111111",
        "install_id": "0123456789abcdef0123456789abcdef",
        "duration_s": 45.5,
        "calls": 4,
        "recalls": 3,
        "recall_hits": 2,
        "recall_hit_rate_pct": 66.7,
        "recall_tokens": 900,
        "avg_top_score": 0.7,
        "writes": 1,
        "write_tokens": 500,
        "est_file_reads_avoided": 0.6,
        "write_to_read_ratio": 1.8
      }
    ]
  },
  "tools": {
    "recall": {
      "calls": 3,
      "errors": 1,
      "avg_latency_ms": 23.3,
      "p50_latency_ms": 20.0,
      "p99_latency_ms": 39.6,
      "total_results": 7,
      "tokens_served": 900,
      "recalls_with_results": 2,
      "recall_hit_rate": 66.7,
      "avg_results_per_recall": 2.3,
      "avg_top_score": 0.7
    },
    "remember": {
      "calls": 1,
      "errors": 0,
      "avg_latency_ms": 5.0,
      "p50_latency_ms": 5.0,
      "p99_latency_ms": 5.0,
      "memories_written": 1,
      "memories_written_tokens": 500
    },
    "stats": {
      "calls": 1,
      "errors": 0,
      "avg_latency_ms": 3.0,
      "p50_latency_ms": 3.0,
      "p99_latency_ms": 3.0
    }
  }
}
)";

// The same report in the text layout, for the window "all".
inline const std::string kWorkedText = R"(VELK MCP Usage Report (All Time)
=======================================================
Total Tool Calls:   5
Total Errors:       1
Error Rate:         20.0%
Unique Tenants:     2
Users:              n/a
Hosts:              n/a
Sessions:           2

Tool Usage:
  recall               3 calls  (avg 23.3ms, p99 39.6ms)  err=1
  remember             1 calls  (avg 5.0ms, p99 5.0ms)
  stats                1 calls  (avg 3.0ms, p99 3.0ms)

Recall Precision:
-------------------------------------------------------
  Hit Rate:           66.7% (2/3 returned results)
  Avg Top Score:      0.7 (composite similarity — 1.0 = perfect)
  Avg Results/Recall: 2.3

Memory ROI:
-------------------------------------------------------
  Tokens Served:      900 tokens (context from memory, not file re-reads)
  File Reads Saved:   ~0.6 (at ~1500 tokens/file read)
  Memories Written:   1 (500 tokens invested)
  Write-to-Read:      1.8x (tokens recalled per token written)

Per-Session Breakdown (showing 2 of 2):
-------------------------------------------------------
  bbbbbbbb  install=fedcba987654  calls=  1  recalls=0/0 hits  tokens=0  score=0.0  files_saved=~0.0
  aaaaaaaa  install=0123456789ab  calls=  4  recalls=3/2 hits  tokens=900  score=0.7  files_saved=~0.6

Performance:
  All-Tool P50:       10.0ms
  All-Tool P99:       39.2ms)";

}  // namespace velk::report_test
