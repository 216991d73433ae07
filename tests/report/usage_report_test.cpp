// The report mapping: the worked figures, the defaults of missing keys and
// the errors for values that cannot be counted.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "report/report_text.h"
#include "report/usage_report.h"
#include "worked_figures.h"

namespace velk {
namespace {

using namespace report_test;

// Parses each line as JSON, so tests state entries as log text.
List entries_of(const std::vector<std::string>& lines) {
  List out;
  for (const auto& l : lines) out.push_back(parse_json(l));
  return out;
}

// Builds the report from the whole list of entries at once.
Value report_of(const std::vector<std::string>& lines) { return build_report(entries_of(lines)); }

TEST(UsageReportTest, WorkedFiguresAsJsonAndText) {
  const Value report = report_of(kWorkedLog);
  // The indented form plus a newline gives the command's JSON output.
  EXPECT_EQ(to_json_indented(report, 2) + "\n", kWorkedJson);
  EXPECT_EQ(format_text(report, "All Time"), kWorkedText);
}

TEST(UsageReportTest, EmptyListGivesZeroFigures) {
  // With no entries, rates and averages are the float 0.0, counts are the integer 0, and the
  // session list and tool map are empty.
  EXPECT_EQ(to_json(build_report({})),
            R"({"total_calls": 0, "total_errors": 0, "error_rate": 0.0, "unique_tenants": 0, "unique_installs": 0, )"
            R"("all_tool_p50_ms": 0.0, "all_tool_p99_ms": 0.0, "recall_precision": {"hit_rate_pct": 0.0, )"
            R"("avg_top_score": 0.0, "avg_results_per_recall": 0.0, "total_recalls": 0, "recalls_with_results": 0}, )"
            R"("memory_roi": {"tokens_served_from_recall": 0, "memories_written": 0, "memories_written_tokens": 0, )"
            R"("est_file_reads_avoided": 0.0, "write_to_read_ratio": 0.0}, )"
            R"("sessions": {"total_sessions": 0, "sessions": []}, "tools": {}})");
}

// With no tool or session_id both become "unknown", install_id becomes "", and a missing ok counts
// as success.
TEST(UsageReportTest, AnEntryWithoutKeysIsOneSuccessfulCallOfUnknown) {
  const Value r = report_of({"{}"});
  EXPECT_EQ(to_json(*r.get("tools")),
            R"({"unknown": {"calls": 1, "errors": 0, "avg_latency_ms": 0.0, "p50_latency_ms": 0.0, "p99_latency_ms": 0.0}})");
  EXPECT_EQ(to_json(r.get("sessions")->get("sessions")->as_list()[0]),
            R"({"session_id": "unknown", "install_id": "", "duration_s": 0.0, "calls": 1, "recalls": 0, )"
            R"("recall_hits": 0, "recall_hit_rate_pct": 0.0, "recall_tokens": 0, "avg_top_score": 0.0, "writes": 0, )"
            R"("write_tokens": 0, "est_file_reads_avoided": 0.0, "write_to_read_ratio": 0.0})");
  EXPECT_EQ(r.get("unique_tenants")->as_int(), 0);
}

// Duration runs from the earliest to the latest ts among entries that have one: 58.25 − 50 = 8.25,
// printed as 8.2. Sessions sort by their earliest ts.
TEST(UsageReportTest, SessionSpanIgnoresEntriesWithoutTs) {
  // Without the mend the "s" session would span 50 s back to the epoch.
  const Value r = report_of({R"({"session_id": "s", "ts": 50.0})", R"({"session_id": "s"})",
                             R"({"session_id": "s", "ts": 58.25})", R"({"session_id": "t"})",
                             R"({"session_id": "u", "ts": 10.0})"});
  const List& sessions = r.get("sessions")->get("sessions")->as_list();
  ASSERT_EQ(sessions.size(), 3u);
  // "u" starts earliest; "t" has no time at all and sorts last.
  EXPECT_EQ(sessions[0].get("session_id")->as_str(), "u");
  EXPECT_EQ(sessions[1].get("session_id")->as_str(), "s");
  EXPECT_EQ(to_json(*sessions[1].get("duration_s")), "8.2");
  EXPECT_EQ(sessions[2].get("session_id")->as_str(), "t");
  EXPECT_EQ(to_json(*sessions[2].get("duration_s")), "0.0");
}

TEST(UsageReportTest, TenantsInstallsAndSessionInstallIds) {
  const Value r = report_of({
      R"({"session_id": "a", "tenant": "T", "install_id": "X"})",
      R"({"session_id": "a", "tenant": "T", "install_id": ""})",
      R"({"session_id": "a", "tenant": "U", "install_id": "Y"})",
      R"({"session_id": "b", "tenant": "", "install_id": "X"})",
      R"({"session_id": "b", "tenant": null, "install_id": null})",
      R"({"session_id": "c"})",
  });
  // Tenants T and U count while "" and null do not; installs X and Y count the same way.
  EXPECT_EQ(r.get("unique_tenants")->as_int(), 2);
  EXPECT_EQ(r.get("unique_installs")->as_int(), 2);
  const List& s = r.get("sessions")->get("sessions")->as_list();
  // A session's install_id is the last non-empty one it saw: a sees X, "", Y and keeps Y; b sees X
  // then null and keeps X; c has none.
  EXPECT_EQ(s[0].get("install_id")->as_str(), "Y");
  EXPECT_EQ(s[1].get("install_id")->as_str(), "X");
  EXPECT_EQ(s[2].get("install_id")->as_str(), "");
}

// recall_skill and save_skill get only the five base tool fields. The two "recall" calls count as
// recalls even when one failed: 1 of 2 returned results is 50.0%, (3 + 0) / 2 is 1.5 results per
// recall, and 600 tokens / 1500 is 0.4 file reads.
TEST(UsageReportTest, OnlyRecallAndRememberFeedTheRecallAndWriteFigures) {
  const Value r = report_of({
      R"({"tool": "recall_skill", "result_count": 4, "tokens": 100, "top_score": 0.9})",
      R"({"tool": "save_skill", "payload_tokens": 70})",
      R"({"tool": "recall", "ok": false, "result_count": 3, "tokens": 300})",
      R"({"tool": "recall", "result_count": 0, "tokens": 300, "top_score": 0})",
  });
  const Value& tools = *r.get("tools");
  EXPECT_EQ(tools.get("recall_skill")->as_object().size(), 5u);
  EXPECT_EQ(tools.get("save_skill")->as_object().size(), 5u);
  EXPECT_EQ(to_json(*r.get("recall_precision")),
            R"({"hit_rate_pct": 50.0, "avg_top_score": 0.0, "avg_results_per_recall": 1.5, "total_recalls": 2, )"
            R"("recalls_with_results": 1})");
  EXPECT_EQ(to_json(*r.get("memory_roi")),
            R"({"tokens_served_from_recall": 600, "memories_written": 0, "memories_written_tokens": 0, )"
            R"("est_file_reads_avoided": 0.4, "write_to_read_ratio": 0.0})");
  EXPECT_EQ(r.get("total_errors")->as_int(), 1);
  // Equal call counts keep their first appearance.
  std::vector<std::string> order;
  for (const auto& [name, rec] : tools.as_object()) order.push_back(name);
  // Tools sort by calls, most first: recall has 2, and the two with 1 call stay in log order.
  EXPECT_EQ(order, (std::vector<std::string>{"recall", "recall_skill", "save_skill"}));
}

TEST(UsageReportTest, FalseLikeOkIsAnError) {
  const Value r = report_of({R"({"ok": null})", R"({"ok": 0})", R"({"ok": ""})", R"({"ok": []})",
                             R"({"ok": true})", R"({"ok": 1})", R"({})"});
  // null, 0, "" and [] count as errors while true, 1 and a missing ok do not: 4 of 7 is 57.142…%,
  // shown with two decimals as 57.14.
  EXPECT_EQ(r.get("total_errors")->as_int(), 4);
  EXPECT_EQ(to_json(*r.get("error_rate")), "57.14");
}

TEST(UsageReportTest, ValuesThatCannotBeCountedEndTheReport) {
  // A field of the wrong kind throws when the report reads it; tokens and payload_tokens are read
  // only for recall and remember calls.
  const char* bad[] = {
      R"({"latency_ms": "3"})",
      R"({"ts": null})",
      R"({"tool": ["recall"]})",
      R"({"session_id": {"a": 1}})",
      R"({"tenant": ["t"]})",
      R"({"tool": "recall", "tokens": "many"})",
      R"({"tool": "remember", "payload_tokens": null})",
  };
  for (const char* line : bad) {
    EXPECT_THROW(report_of({line}), Error) << line;
  }
  // Kinds the figures never read do not matter.
  EXPECT_NO_THROW(report_of({R"({"tool": "stats", "tokens": "many", "tenant": []})"}));
}

}  // namespace
}  // namespace velk
