// Time windows, short token counts and the text layout's variable parts.
#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.h"
#include "core/json.h"
#include "report/report_text.h"
#include "text_lines.h"

namespace velk {
namespace {

using test_support::lines_of;

// Units d, h, m, w and s scale a number that may have a fraction, an exponent or underscores
// between digits, case and surrounding spaces are ignored, a bare number is seconds and "all" is
// 0. For example "1.5h" is 1.5 × 3600 = 5400 and "2w" is 2 × 604800 = 1209600.
TEST(ParseDurationTest, Windows) {
  const std::pair<const char*, double> ok[] = {
      {"7d", 604800},   {"24h", 86400}, {"1h", 3600},   {"30m", 1800},  {"2w", 1209600}, {"90", 90},
      {"1.5h", 5400},   {" 7D ", 604800}, {"ALL", 0},   {"all", 0},     {"-2d", -172800}, {"1e3", 1000},
      {"1_0s", 10},     {".5m", 30},    {"0", 0},
  };
  for (const auto& [text, seconds] : ok) EXPECT_EQ(parse_duration(text), seconds) << text;
  EXPECT_TRUE(std::isinf(parse_duration("inf")));
  // A bad unit, a stray letter or an underscore not between digits is a ValueError.
  for (const char* text : {"d", "7x", "7days", "1__0", "_1", "1.5.2h", "h7"}) {
    try {
      parse_duration(text);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.name(), "ValueError") << text;
    }
  }
  // Empty or blank text is an IndexError, not a ValueError.
  for (const char* text : {"", "   "}) {
    try {
      parse_duration(text);
      ADD_FAILURE() << "empty";
    } catch (const Error& e) {
      EXPECT_EQ(e.name(), "IndexError");
    }
  }
}

// Up to 1000 the count is cut to an integer (999.9 gives 999, -0.5 gives 0). Above it, K or M is
// shown with one decimal, the M form only above 1000000, so 1000000 is ~1000.0K. Rounding follows
// the stored double: 1.25 goes down to ~1.2K while 1.05 and 1.35 go up.
TEST(FmtTokensTest, ShortForms) {
  const std::pair<Value, const char*> cases[] = {
      {999, "999"},          {1000, "1000"},         {1001, "~1.0K"},     {1000000, "~1000.0K"},
      {1000001, "~1.0M"},    {1250, "~1.2K"},        {1050, "~1.1K"},     {1350, "~1.4K"},
      {-5, "-5"},            {1500.9, "~1.5K"},      {999.9, "999"},      {-0.5, "0"},
      {2500000000LL, "~2500.0M"},
  };
  for (const auto& [tokens, text] : cases) EXPECT_EQ(fmt_tokens(tokens), text) << to_json(tokens);
}

// A report with the given sessions and tools, zeros elsewhere.
Value report_with(List sessions, Object tools) {
  // error_rate is the integer 5 so that its line shows "5%" with no decimal.
  return Object{{"total_calls", 1},       {"total_errors", 0},       {"error_rate", 5},
                {"unique_tenants", 0},    {"all_tool_p50_ms", 0.0},  {"all_tool_p99_ms", 0.0},
                {"sessions", Object{{"total_sessions", sessions.size()}, {"sessions", std::move(sessions)}}},
                {"tools", std::move(tools)}};
}

// install may be null, to test how a missing install prints.
Value session(const std::string& id, Value install) {
  return Object{{"session_id", id}, {"install_id", install}, {"calls", 7},  {"recalls", 2}, {"recall_hits", 1},
                {"recall_tokens", 2500}, {"avg_top_score", 0.5}, {"est_file_reads_avoided", 1.7}};
}

TEST(FormatTextTest, SessionBlockShowsTheFirstTen) {
  List sessions;
  for (int i = 0; i < 12; ++i) sessions.push_back(session("s" + std::to_string(i) + "-long-id", "inst-" + std::to_string(i)));
  // A null install and an empty one both print as "-".
  sessions[1] = session("ab", nullptr);
  sessions[2] = session("cd", "");
  auto lines = lines_of(format_text(report_with(sessions, {}), "Last 7d"));
  EXPECT_EQ(lines[0], "VELK MCP Usage Report (Last 7d)");
  EXPECT_EQ(lines[4], "Error Rate:         5%");
  EXPECT_EQ(lines[10], "Tool Usage:");
  EXPECT_EQ(lines[11], "");  // no tools: the blank line follows at once
  EXPECT_EQ(lines[12], "Recall Precision:");
  auto head = std::find(lines.begin(), lines.end(), "Per-Session Breakdown (showing 10 of 12):");
  ASSERT_NE(head, lines.end());
  // Ids longer than 8 characters are cut to 8 and short ids print whole; the install is cut to 12
  // characters and padded to 12 so the calls column lines up.
  EXPECT_EQ(*(head + 2), "  s0-long-  install=inst-0        calls=  7  recalls=2/1 hits  tokens=~2.5K  score=0.5  files_saved=~1.7");
  EXPECT_EQ(*(head + 3), "  ab  install=-             calls=  7  recalls=2/1 hits  tokens=~2.5K  score=0.5  files_saved=~1.7");
  EXPECT_EQ(*(head + 4), "  cd  install=-             calls=  7  recalls=2/1 hits  tokens=~2.5K  score=0.5  files_saved=~1.7");
  // Header, rule, then 10 of the 12 sessions, so the blank line falls at head + 12.
  EXPECT_EQ(*(head + 12), "");
  EXPECT_EQ(*(head + 13), "Performance:");
}

TEST(FormatTextTest, ToolLinesAndAbsentBlocks) {
  Object tools{
      {"a_tool_name_longer_than_15", Object{{"calls", 1234567}, {"errors", 0}, {"avg_latency_ms", 1.0}, {"p99_latency_ms", 2.0}}},
      {"recall", Object{{"calls", 3}, {"errors", 3}, {"avg_latency_ms", 12.5}, {"p99_latency_ms", 1e-05}}},
  };
  auto lines = lines_of(format_text(report_with({}, tools), "All Time"));
  // A tool name longer than the column is not cut but pushes the count right, and err= appears
  // only when errors are non-zero.
  EXPECT_EQ(lines[11], "  a_tool_name_longer_than_15  1234567 calls  (avg 1.0ms, p99 2.0ms)");
  // A p99 of 1e-05 prints in exponent form, not as 0.0.
  EXPECT_EQ(lines[12], "  recall               3 calls  (avg 12.5ms, p99 1e-05ms)  err=3");
  // Absent recall and memory figures print as 0; no session block.
  EXPECT_EQ(lines[16], "  Hit Rate:           0% (0/0 returned results)");
  EXPECT_EQ(lines[22], "  Tokens Served:      0 tokens (context from memory, not file re-reads)");
  EXPECT_EQ(lines[25], "  Write-to-Read:      0x (tokens recalled per token written)");
  EXPECT_EQ(lines[26], "");
  EXPECT_EQ(lines[27], "Performance:");
  // With no sessions the breakdown block is left out, and the report is 30 lines.
  EXPECT_EQ(lines.size(), 30u);
}

TEST(FormatTextTest, MissingRequiredKeyIsAKeyError) {
  Value r = report_with({}, {});
  r.as_object().erase("unique_tenants");
  // format_text reads unique_tenants, so removing it throws.
  EXPECT_THROW(format_text(r, "x"), Error);
}

}  // namespace
}  // namespace velk
