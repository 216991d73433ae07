// The session-resume brief: layout, thread choice and order, ages, next
// steps, and rows with odd values.
#include "daemon/resume_brief.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/errors.h"
#include "core/json.h"

namespace velk {
namespace {

// Ages are measured against this fixed clock, passed as "now" to every brief built here;
// timestamps and kMinute are in the same unit, so kNow - 5 * kMinute prints as "5m".
constexpr double kNow = 1700000000000.0;
constexpr int64_t kMinute = 60000;

// The closing paragraph that FullLayout expects after a blank line at the very end of a non-empty
// brief.
const char kClosing[] =
    "Lead from this brief; verify against the repo only where it matters. For depth: recall(\"<topic>\") "
    "\u00b7 for why: trace_cause(<id>). Use the velk MCP tools only \u2014 never curl, token-scrape, or read "
    "store files.";

// Wraps an Object as a Value, so mapping rows can sit in one List beside non-mapping values such
// as strings and numbers.
Value row(Object fields) { return Value(std::move(fields)); }

// Uses the test defaults: up to 8 items, tenant "acme" and the fixed clock kNow.
std::string brief(const List& rows, int64_t max_items = 8, const std::string& tenant = "acme") {
  return build_resume_brief(Value(rows), tenant, max_items, kNow);
}

// The first line of each thread, in order.
std::vector<std::string> thread_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Scanning while start <= size also examines the empty tail after a final newline. Only lines
  // that begin with a digit 1 to 9 are kept, so the indented "id=" lines and the "- (thread N)"
  // step lines are skipped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line[0] >= '1' && line[0] <= '9') out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST(ResumeBrief, FullLayout) {
  const int64_t now = static_cast<int64_t>(kNow);
  // The untagged row is the newest, but because some row carries "read-first", only tagged rows
  // become threads, and its "hidden" content must not appear.
  List rows{
      row({{"event_id", "a"},
           {"tags", List{"read-first", "decision", "x", "y", "z", "w"}},
           {"ts", now - 5 * kMinute},
           {"payload", R"({"summary": "Refactor the   store\nNEXT STEPS: write tests; ship it."})"}}),
      row({{"tags", List{"read-first"}}, {"ts", now - 180 * kMinute}, {"payload", "plain\ttext, not JSON"}}),
      row({{"event_id", "newest-but-untagged"}, {"ts", now}, {"payload", R"({"content": "hidden"})"}}),
  };
  // Runs of spaces, newlines and tabs collapse to one space. Only the first four tags are shown. A
  // missing event_id prints "?", and 180 minutes prints "3h". The step fragment loses its final
  // period and gains an ellipsis.
  EXPECT_EQ(brief(rows),
            "\U0001F9E0 VELK resume brief (tenant: acme, 2 thread(s))\n"
            "\n"
            "OPEN THREADS (newest first):\n"
            "1. [5m ago] Refactor the store NEXT STEPS: write tests; ship it.\n"
            "   id=a tags=read-first,decision,x,y\n"
            "2. [3h ago] plain text, not JSON\n"
            "   id=? tags=read-first\n"
            "\n"
            "NEXT (extracted from the threads):\n"
            "- (thread 1) NEXT STEPS: write tests; ship it\u2026\n"
            "\n" +
                std::string(kClosing));
}

TEST(ResumeBrief, NothingToShowGivesEmptyText) {
  // Each empty result comes from a different cause: null rows, an empty list, a list that holds no
  // mapping, a limit of 0, and rows given as an object instead of a list.
  List mapping{row({{"payload", "x"}})};
  EXPECT_EQ(build_resume_brief(Value(), "t", 8, kNow), "");
  EXPECT_EQ(brief({}), "");
  EXPECT_EQ(brief({Value("text"), Value(3), Value(List{})}), "");
  EXPECT_EQ(brief(mapping, 0), "");
  EXPECT_EQ(build_resume_brief(Value(Object{{"payload", "x"}}), "t", 8, kNow), "") << "rows must be a list";
}

TEST(ResumeBrief, WithoutReadFirstEveryMappingIsAThreadNewestFirst) {
  // The non-mapping "skip" is dropped. The rest sort by ts, newest first, and equal stamps keep
  // input order: tie-a stays ahead of tie-b. The row without ts sorts last.
  List rows{row({{"event_id", "old"}, {"ts", 1}}), Value("skip"), row({{"event_id", "no-ts"}}),
            row({{"event_id", "new"}, {"ts", 3}}), row({{"event_id", "tie-a"}, {"ts", 2}}),
            row({{"event_id", "tie-b"}, {"ts", 2}})};
  std::string text = brief(rows);
  std::vector<std::string> ids;
  for (const char* id : {"new", "tie-a", "tie-b", "old", "no-ts"}) ids.push_back(id);
  // Each search starts at the previous match, so the ids must appear in exactly this order. The
  // trailing space stops a shorter id from matching the start of a longer one.
  size_t at = 0;
  for (const std::string& id : ids) {
    size_t found = text.find("id=" + id + " ", at);
    ASSERT_NE(found, std::string::npos) << id;
    at = found;
  }
  // The row without ts still becomes thread 5, with an unknown age, empty content and no tags.
  EXPECT_NE(text.find("5. [? ago] \n   id=no-ts tags="), std::string::npos) << text;
}

TEST(ResumeBrief, MaxItemsCutsThreadsAndNextSteps) {
  // The three rows have ts 10, 9 and 8, and each payload names a step.
  List rows;
  for (int i = 0; i < 3; ++i)
    rows.push_back(row({{"event_id", std::to_string(i)}, {"ts", 10 - i}, {"payload", "NEXT: step " + std::to_string(i)}}));
  EXPECT_EQ(thread_lines(brief(rows, 2)).size(), 2u);
  // With three rows, -1 keeps 3 - 1 = 2 threads, and the header counts those 2. Further down, -3
  // keeps 3 - 3 = 0, so the brief is empty.
  std::string minus_one = brief(rows, -1);
  EXPECT_EQ(thread_lines(minus_one).size(), 2u);
  EXPECT_NE(minus_one.find("(tenant: acme, 2 thread(s))"), std::string::npos);
  // Two threads name a step; the step lines are cut the same way, to one.
  EXPECT_NE(minus_one.find("- (thread 1) NEXT: step 0\u2026\n\n"), std::string::npos) << minus_one;
  // The second thread's step is left out, because the step lines are cut to one.
  EXPECT_EQ(minus_one.find("(thread 2)"), std::string::npos);
  EXPECT_EQ(brief(rows, -3), "");
}

TEST(ResumeBrief, AgeLabels) {
  // Under 90 minutes the age is in floored minutes; under 36 hours it is in floored hours, so 90
  // minutes gives 1h (1.5 floored); after that it is in floored days, so 47.9 h gives 1d and 48 h
  // gives 2d. Future stamps, including "inf", give 0m. Numeric strings are parsed. Other text,
  // null, a list and "-inf" give "?".
  const struct {
    Value ts;
    const char* label;
  } cases[] = {
      {kNow + kMinute, "0m"},
      {kNow - 89.9 * kMinute, "89m"},
      {kNow - 90 * kMinute, "1h"},
      {kNow - 35.9 * 60 * kMinute, "35h"},
      {kNow - 36 * 60 * kMinute, "1d"},
      {kNow - 47.9 * 60 * kMinute, "1d"},
      {kNow - 48 * 60 * kMinute, "2d"},
      {std::to_string(static_cast<int64_t>(kNow) - 3 * kMinute), "3m"},
      {"soon", "?"},
      {Value(), "?"},
      {List{}, "?"},
      {"inf", "0m"},
      {"-inf", "?"},
  };
  for (const auto& c : cases) {
    // Prints the case's ts as JSON, so a failing iteration shows which stamp it was.
    SCOPED_TRACE(to_json(c.ts));
    std::string text = brief({row({{"event_id", "e"}, {"ts", c.ts}, {"payload", "x"}})});
    EXPECT_NE(text.find(std::string("1. [") + c.label + " ago] x\n"), std::string::npos) << text;
  }
  // Far beyond 64 bits of days, the count is still written whole.
  std::string ancient = brief({row({{"ts", -1e300}, {"payload", "x"}})});
  // -1e300 divided by 86,400,000 per day is about 1.157e292 days, an integer of 293 digits that
  // begins 115740740740740.
  size_t open = ancient.find("1. [115740740740740");
  ASSERT_NE(open, std::string::npos) << ancient;
  // The distance from "1. [" to "d ago]" is the prefix length plus those 293 digits, so the number
  // is printed whole, with no exponent and no cap.
  EXPECT_EQ(ancient.find("d ago] x\n") - open, std::string("1. [").size() + 293);
}

TEST(ResumeBrief, ContentRules) {
  // Text that parses as JSON is read as JSON. From an object, "summary" is used, and an empty
  // summary falls back to "content". A bare string is trimmed and collapsed, a number is printed,
  // and false or no payload gives empty text. A non-text summary is shown with single-quoted
  // strings.
  const struct {
    const char* name;
    Value payload;
    std::string line;
  } cases[] = {
      {"empty summary falls to content", R"({"summary": "", "content": "the content"})", "1. [0m ago] the content"},
      {"empty object", "{}", "1. [0m ago] "},
      {"json string", R"("  spaced   out ")", "1. [0m ago] spaced out"},
      {"json number", "42", "1. [0m ago] 42"},
      {"json false", "false", "1. [0m ago] "},
      {"mapping payload", Object{{"summary", "given as mapping"}}, "1. [0m ago] given as mapping"},
      {"no payload", Value(), "1. [0m ago] "},
      {"non-text summary", R"({"summary": [1, "a"]})", "1. [0m ago] [1, 'a']"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object fields{{"event_id", "e"}, {"ts", kNow}};
    // The "no payload" case is marked by null, so the key is left out altogether rather than set
    // to null.
    if (!c.payload.is_null()) fields.set("payload", c.payload);
    std::string text = brief({row(fields)});
    EXPECT_NE(text.find(c.line + "\n   id=e tags=\n"), std::string::npos) << text;
  }
}

TEST(ResumeBrief, NextStepMarkers) {
  // A marker such as NEXT STEPS, NEXT ACTION(S) or Next counts only when a colon or a dash follows
  // it, in any case. The fragment runs from the marker and drops trailing ";", "." and spaces.
  // "NEXT up" has no marker, so no step line is made.
  const struct {
    std::string content, fragment;
  } cases[] = {
      {"done. next steps: run it again;. ;", "next steps: run it again\u2026"},
      {"NEXT STEPS first, then NEXT ACTION: later.", "NEXT ACTION: later\u2026"},
      {"see NEXT ACTIONS - a", "NEXT ACTIONS - a\u2026"},
      {"NEXT up is nothing", ""},
      {"Next: \u00dfoo", "Next: \u00dfoo\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string text = brief({row({{"payload", to_json(Object{{"content", c.content}})}, {"ts", kNow}})});
    size_t at = text.find("- (thread 1) ");
    if (c.fragment.empty()) {
      EXPECT_EQ(at, std::string::npos) << text;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << text;
    // Takes the whole step line up to its newline, so both the end of the fragment and the
    // ellipsis are checked.
    EXPECT_EQ(text.substr(at, text.find('\n', at) - at), "- (thread 1) " + c.fragment);
  }
}

TEST(ResumeBrief, LongContentIsCutButTheFragmentIsNot) {
  std::string content = std::string(250, 'a') + "NEXT: " + std::string(44, 'b');  // 300 characters
  std::string text = brief({row({{"payload", to_json(Object{{"content", content}})}, {"ts", kNow}})});
  // The thread line keeps the first 240 of the 300 characters, plus an ellipsis. The step is still
  // found at offset 250, so it is taken from the full content rather than from the cut line.
  EXPECT_NE(text.find("] " + std::string(240, 'a') + "\u2026\n"), std::string::npos);
  EXPECT_NE(text.find("- (thread 1) NEXT: " + std::string(44, 'b') + "\u2026\n"), std::string::npos);

  // Exactly 240 characters, given as plain non-JSON text, are not cut and get no ellipsis.
  std::string exact(240, 'c');
  text = brief({row({{"payload", exact}, {"ts", kNow}})});
  EXPECT_NE(text.find("] " + exact + "\n"), std::string::npos);

  // A 306-character fragment is cut to its first 220 characters before the ellipsis is added.
  std::string fragment_source = "NEXT: " + std::string(300, 'd');
  text = brief({row({{"payload", fragment_source}, {"ts", kNow}})});
  EXPECT_NE(text.find("- (thread 1) " + fragment_source.substr(0, 220) + "\u2026\n"), std::string::npos);
}

TEST(ResumeBrief, HeaderShowsTheTenantUnchanged) {
  std::string text = brief({row({{"payload", "x"}})}, 8, "");
  // rfind at position 0 checks that the brief starts with this header, here with an empty tenant
  // name.
  EXPECT_EQ(text.rfind("\U0001F9E0 VELK resume brief (tenant: , 1 thread(s))\n", 0), 0u);
}

// One odd row must not cost the agent its whole brief.
TEST(ResumeBrief, OddTimestampsAndTagsDoNotFailTheBrief) {
  // Tags that are not text are rendered too: 1 as "1" and null as "None". A tags value that is not
  // a list shows no tags. No row has a payload, so every thread line ends after its age.
  List rows{row({{"event_id", "num"}, {"ts", kNow - 2 * kMinute}, {"tags", List{1, Value(), "t"}}}),
            row({{"event_id", "null-ts"}, {"ts", Value()}}), row({{"event_id", "text-ts"}, {"ts", "later"}}),
            row({{"event_id", "newer"}, {"ts", kNow}, {"tags", "not-a-list"}})};
  std::string text = brief(rows);
  EXPECT_EQ(thread_lines(text),
            (std::vector<std::string>{"1. [0m ago] ", "2. [2m ago] ", "3. [? ago] ", "4. [? ago] "}));
  EXPECT_NE(text.find("   id=num tags=1,None,t\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   id=newer tags=\n"), std::string::npos) << text;
  EXPECT_LT(text.find("id=null-ts"), text.find("id=text-ts")) << "non-numbers sort as 0, in input order";
}

TEST(ResumeBrief, UntypedArgumentsAreChecked) {
  List rows{row({{"payload", "x"}}), row({{"payload", "y"}}), row({{"payload", "z"}})};
  // This overload takes the tenant and limit as untyped Values and uses its own clock. 2.9 is
  // truncated to 2 threads, and true counts as 1.
  EXPECT_EQ(thread_lines(build_resume_brief(Value(rows), Value("t"), Value(2.9))).size(), 2u);
  EXPECT_EQ(thread_lines(build_resume_brief(Value(rows), Value("t"), Value(true))).size(), 1u);
  // A numeric tenant, a string limit and a null tenant must each raise TypeError, and the message
  // must name the argument in quotes. ADD_FAILURE flags a call that returns instead.
  for (const auto& [tenant, max_items, argument] :
       {std::tuple{Value(1), Value(8), "'tenant'"}, std::tuple{Value("t"), Value("8"), "'max_items'"},
        std::tuple{Value(), Value(8), "'tenant'"}}) {
    try {
      build_resume_brief(Value(rows), tenant, max_items);
      ADD_FAILURE() << argument;
    } catch (const Error& e) {
      EXPECT_EQ(e.name(), "TypeError");
      EXPECT_NE(e.message().find(argument), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace velk
