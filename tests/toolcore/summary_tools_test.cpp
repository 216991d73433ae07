// summarize, get_summaries and detect_skills against a scripted engine: the
// bounds and their order, the engine calls and the exact texts.
#include <cmath>

#include "toolcore_fixture.h"

namespace velk::testing {
namespace {

using SummaryTools = ToolTest;

// Flattens a thrown Error into "Name: message", or "none" when nothing throws, so each case
// compares one string; other exception types propagate.
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.name() + ": " + e.message();
  }
  return "none";
}

// Bounds are checked in the order bucket_hours, min_records, summarize_after_hours. When two are
// out of range, the first one in that order is reported (cases 2 and 3).
TEST_F(SummaryTools, SummarizeBoundsInOrderBeforeTheStore) {
  struct Case {
    Object args;
    std::string error;
  } cases[] = {
      {{{"bucket_hours", 0}}, "ValueError: bucket_hours must be 1-8760"},
      {{{"bucket_hours", 8761}, {"min_records", 0}}, "ValueError: bucket_hours must be 1-8760"},
      {{{"min_records", 0}, {"summarize_after_hours", 9000}}, "ValueError: min_records must be 1-10000"},
      {{{"min_records", 10001}}, "ValueError: min_records must be 1-10000"},
      {{{"summarize_after_hours", 8761}}, "ValueError: summarize_after_hours must be <= 8760"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text([&] { call("summarize", c.args); }), c.error);
  EXPECT_TRUE(opened.empty());  // no bad argument reaches the store
  for (const RecordedCall& r : collector->calls) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(to_json(r.meta), R"({"tenant": "acme"})");
  }
  env["VELK_API_KEY"] = "k";
  // The runtime is rebuilt after the key is set. The out-of-range bucket_hours then reports the
  // authentication failure instead, still named ValueError.
  fresh_runtime();
  EXPECT_EQ(error_text([&] { call("summarize", {{"bucket_hours", 0}}); }).substr(0, 34),
            "ValueError: Authentication failed:");
}

TEST_F(SummaryTools, SummarizePassesItsArgumentsAndReports) {
  store->answer("summarize", Object{{"buckets_processed", 4}, {"buckets_skipped", 1},
                                    {"records_summarized", 120}, {"summaries_created", 3}});
  // bucket_hours 24.9 is truncated to 24. min_records and summarize_after_hours default to 20 and
  // 72. gc_strategy is forwarded without checking, and the tenant goes positionally.
  EXPECT_EQ(text("summarize", {{"bucket_hours", 24.9}, {"gc_strategy", "whatever"}, {"tenant_id", "t"}}),
            "Summarization Report:\n"
            "  Buckets processed:  4\n"
            "  Buckets skipped:    1\n"
            "  Records summarized: 120\n"
            "  Summaries created:  3");
  EXPECT_EQ(to_json(last_store_call().args), R"(["t"])");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"bucket_hours": 24, "min_records": 20, "summarize_after_hours": 72, "gc_strategy": "whatever"})");
  for (int edge : {1, 8760}) call("summarize", {{"bucket_hours", edge}});
  for (int edge : {1, 10000}) call("summarize", {{"min_records", edge}});
  // summarize_after_hours has only an upper bound, so 0 and −5 reach the engine unchanged.
  for (int after : {8760, 0, -5}) {
    call("summarize", {{"summarize_after_hours", after}});
    EXPECT_EQ(last_store_call().kwargs.find("summarize_after_hours")->as_int(), after);
  }
  store->answer("summarize", Object{});
  // Missing report fields print as 0, while a null answer raises a TypeError.
  EXPECT_EQ(text("summarize", {}),
            "Summarization Report:\n  Buckets processed:  0\n  Buckets skipped:    0\n"
            "  Records summarized: 0\n  Summaries created:  0");
  store->answer("summarize", Value());
  EXPECT_EQ(error_text([&] { call("summarize", {}); }).substr(0, 10), "TypeError:");
}

TEST_F(SummaryTools, GetSummariesClampsAndRendersRows) {
  // limit is clamped into 1–10000 rather than refused: 0 is sent as 1 and 50000 as 10000.
  EXPECT_EQ(text("get_summaries", {{"limit", 0}}), "No summaries found.");
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"limit": 1})");
  call("get_summaries", {{"limit", 50000}});
  EXPECT_EQ(to_json(last_store_call().kwargs), R"({"limit": 10000})");
  EXPECT_EQ(to_json(last_store_call().args), R"(["acme"])");
  store->answer("get_summaries",
                List{Object{{"event_id", "s1"}, {"tags", List{"a", "b"}}, {"payload", std::string(250, 'p')}},
                     Object{{"payload", "short"}}, Object{}});
  // Each row shows event_id or "?", tags comma-joined in brackets, and the payload cut to 200
  // characters. A row with no payload shows "{}", but an object payload raises a TypeError.
  EXPECT_EQ(text("get_summaries", {}),
            "Summaries (3 found):\n  - s1 [a,b]: " + std::string(200, 'p') + "\n  - ? []: short\n  - ? []: {}");
  for (const RecordedCall& r : collector->calls) EXPECT_TRUE(r.ok);
  store->answer("get_summaries", List{Object{{"payload", Object{}}}});
  EXPECT_EQ(error_text([&] { call("get_summaries", {}); }).substr(0, 10), "TypeError:");
}

TEST_F(SummaryTools, DetectSkillsBoundsInOrder) {
  struct Case {
    Object args;
    std::string error;
  } cases[] = {
      {{{"hours", 0}, {"similarity_threshold", 2.0}}, "ValueError: hours must be 1-8760"},
      {{{"hours", 8761}}, "ValueError: hours must be 1-8760"},
      {{{"similarity_threshold", -0.01}}, "ValueError: similarity_threshold must be 0.0-1.0"},
      {{{"similarity_threshold", 1.01}, {"min_occurrences", 0}}, "ValueError: similarity_threshold must be 0.0-1.0"},
      {{{"similarity_threshold", std::nan("")}}, "ValueError: similarity_threshold must be 0.0-1.0"},
      {{{"min_occurrences", 0}}, "ValueError: min_occurrences must be 1-1000"},
      {{{"min_occurrences", 1001}}, "ValueError: min_occurrences must be 1-1000"},
  };
  // The order is hours, similarity_threshold, min_occurrences. NaN fails the 0.0–1.0 range check
  // like any out-of-range value.
  for (const Case& c : cases) EXPECT_EQ(error_text([&] { call("detect_skills", c.args); }), c.error);
  EXPECT_TRUE(opened.empty());
  // All the range ends are inclusive. An integer threshold of 1 is sent as the float 1.0.
  EXPECT_EQ(text("detect_skills", {{"similarity_threshold", 1}, {"min_occurrences", 1000}, {"hours", 1}}),
            "No skill candidates detected.");
  EXPECT_EQ(to_json(last_store_call().kwargs),
            R"({"hours": 1, "similarity_threshold": 1.0, "min_occurrences": 1000})");
  call("detect_skills", {{"similarity_threshold", 0}, {"min_occurrences", 1}, {"hours", 8760}});
  EXPECT_TRUE(collector->calls.back().ok);
}

TEST_F(SummaryTools, DetectSkillsRendersCandidates) {
  store->answer("detect_skills",
                List{Object{{"suggested_name", "run-tests"}, {"avg_similarity", 0.9}, {"occurrence_count", 7},
                            {"description", std::string(220, 'd')}},
                     Object{{"suggested_name", "deploy-check"}, {"avg_similarity", 0.876}, {"occurrence_count", 4}},
                     Object{}});
  // Similarity prints with two decimals (0.876 → 0.88). A missing name shows "?" and a missing
  // count shows 0. The description is cut to 200 characters, and its line is printed even when
  // empty.
  EXPECT_EQ(text("detect_skills", {{"tenant_id", "t"}}),
            "Skill Candidates (3 found):\n"
            "  1. run-tests (similarity=0.90, occurrences=7)\n"
            "     " + std::string(200, 'd') + "\n"
            "  2. deploy-check (similarity=0.88, occurrences=4)\n"
            "     \n"
            "  3. ? (similarity=0.00, occurrences=0)\n"
            "     ");
  EXPECT_EQ(to_json(last_store_call().args), R"(["t"])");
  EXPECT_EQ(to_json(only_record().meta), R"({"tenant": "t"})");
}

}  // namespace
}  // namespace velk::testing
