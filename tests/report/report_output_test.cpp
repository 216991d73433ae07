// The command's two outputs are made without holding every session record:
// they must read exactly as the whole report mapping would print.
#include <gtest/gtest.h>

#include "core/json.h"
#include "report/report_json.h"
#include "report/report_text.h"
#include "report/usage_report.h"
#include "worked_figures.h"

namespace velk {
namespace {

UsageReport folded(const std::vector<std::string>& lines) {
  UsageReport report;
  for (const auto& l : lines) report.add(parse_json(l));
  return report;
}

// Fourteen sessions that start out of order, with ids of every groupable
// kind, non-ASCII text, a session whose start moves earlier later on, and
// top scores whose running sum is not exact in binary.
std::vector<std::string> many_sessions() {
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) {
    lines.push_back(R"({"ts": )" + std::to_string(500 - i * 7) + R"(.5, "session_id": "s-)" + std::to_string(i) +
                    R"(", "tool": "recall", "latency_ms": )" + std::to_string(i) +
                    R"(.25, "result_count": 1, "tokens": 700, "top_score": 0.1, "install_id": "inst-é-)" +
                    std::to_string(i % 3) + R"("})");
    lines.push_back(R"({"ts": )" + std::to_string(510 + i) + R"(, "session_id": "s-)" + std::to_string(i) +
                    R"(", "tool": "recall", "top_score": 0.2, "tokens": 1})");
  }
  lines.push_back(R"({"ts": 1, "session_id": null, "tool": "remember", "payload_tokens": 40})");
  lines.push_back(R"({"ts": 2, "session_id": 7, "tool": "stats", "ok": false})");
  lines.push_back(R"({"ts": 3, "session_id": "s-11", "tool": "remember", "payload_tokens": 2500})");
  return lines;
}

TEST(ReportOutputTest, JsonReadsAsTheWholeMapping) {
  for (const auto& lines : {report_test::kWorkedLog, many_sessions(), std::vector<std::string>{"{}"}}) {
    const UsageReport report = folded(lines);
    EXPECT_EQ(report_json(report), to_json_indented(report.build(), 2));
  }
  EXPECT_EQ(report_json(folded(report_test::kWorkedLog)) + "\n", report_test::kWorkedJson);
}

TEST(ReportOutputTest, TextNeedsOnlyTheSessionsItShows) {
  const UsageReport report = folded(many_sessions());
  const Value shown = report.build(kSessionsShown);
  EXPECT_EQ(shown.get("sessions")->get("sessions")->as_list().size(), kSessionsShown);
  EXPECT_EQ(to_json(*shown.get("sessions")->get("total_sessions")), "14");
  const std::string text = format_text(shown, "All Time");
  EXPECT_EQ(text, format_text(report.build(), "All Time"));
  EXPECT_NE(text.find("Per-Session Breakdown (showing 10 of 14):"), std::string::npos);
}

}  // namespace
}  // namespace velk
