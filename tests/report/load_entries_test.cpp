// Reading the usage log: what is kept, what is skipped, what fails.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "report/usage_report.h"
#include "report_fixture.h"

namespace velk {
namespace {

using report_test::ReportDirTest;
using LoadEntriesTest = ReportDirTest;

// Each entry that load_entries hands to the callback is kept as compact JSON, so tests compare
// kept lines as text; since is the earliest ts kept.
std::vector<std::string> kept(const std::string& path, double since) {
  std::vector<std::string> out;
  load_entries(path, since, [&](const Value& e) { out.push_back(to_json(e)); });
  return out;
}

// A missing file or an empty path gives no entries rather than an error, and reading does not
// create the missing parent directory.
TEST_F(LoadEntriesTest, NothingThereIsNoEntryAndCreatesNothing) {
  EXPECT_TRUE(kept(path("missing/log.jsonl"), 0).empty());
  EXPECT_TRUE(kept("", 0).empty());
  EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(LoadEntriesTest, TornForeignAndBlankLinesAreSkipped) {
  const std::string log = write_log({
      "",
      "   \t",
      R"({"ts": 5, "tool": "recall", "lat)",  // cut off by a writer
      R"(  {"ts": 6, "tool": "a"}  )" "\r",
      "[1, 2]",
      "42",
      "not json at all",
      "{\"ts\": 7, \"tool\": \"\xff\"}",
      R"({"ts": 8} trailing)",
      R"({"ts": 9, "tool": "b"})",
  });
  // Only the padded line ending in a carriage return and the last line survive, the padding gone
  // once serialized. A torn line, a non-object, invalid UTF-8 and text after the object are
  // skipped.
  EXPECT_EQ(kept(log, 0), (std::vector<std::string>{R"({"ts": 6, "tool": "a"})", R"({"ts": 9, "tool": "b"})"}));
}

TEST_F(LoadEntriesTest, TheWindowKeepsTsAtOrAfterItsStart) {
  const std::string log = write_log({R"({"tool": "no-ts"})", R"({"ts": 99.5})", R"({"ts": 100})", R"({"ts": NaN})",
                                     R"({"ts": 1e9})"});
  // At since 0 the entry without ts is kept but NaN is not. At 100 the entry without ts goes too,
  // along with 99.5, and 1e9 serializes as 1000000000.0.
  EXPECT_EQ(kept(log, 0).size(), 4u);  // NaN is never at or after anything
  EXPECT_EQ(kept(log, 100), (std::vector<std::string>{R"({"ts": 100})", R"({"ts": 1000000000.0})"}));
}

TEST_F(LoadEntriesTest, UnreadablePathsAndUncountableTimesFail) {
  std::filesystem::create_directory(path("adir"));
  try {
    kept(path("adir"), 0);
    ADD_FAILURE() << "a directory was read";
  } catch (const Error& e) {
    // A directory fails with an OSError naming the path, and a ts that is a string throws instead
    // of being skipped.
    EXPECT_EQ(e.name() + ": " + e.message(), "OSError: " + path("adir") + " is not a regular file");
  }
  const std::string log = write_log({R"({"ts": "yesterday"})"});
  EXPECT_THROW(kept(log, 0), Error);
}

}  // namespace
}  // namespace velk
