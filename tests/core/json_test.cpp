/*
 * Checks the JSON reader and writers against fixed texts. parse_json builds a Value and keeps
 * small integers, floats and big integers apart. to_json, to_json_indented and to_json_html write
 * that Value back out, and parse_json_member and parse_json_records read part of a document while
 * reporting the same errors as a whole parse. Reader failures are caught as an Error named
 * JSONDecodeError whose message gives a Python-style line, column and char position. Because of
 * that, most tables compare messages word for word. decode_error and read_records turn thrown
 * errors into strings so that a table of cases runs in one loop.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/errors.h"

namespace velk {
namespace {

// Returns the message of the error parse_json throws and checks that its name is JSONDecodeError.
// "(no error)" stands for text that parsed, so a case that should have failed shows up as a
// readable mismatch instead of an uncaught exception.
std::string decode_error(std::string_view text) {
  try {
    parse_json(text);
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "JSONDecodeError");
    return e.message();
  }
  return "(no error)";
}

TEST(JsonRead, ScalarsAtTopLevel) {
  EXPECT_EQ(parse_json("null"), Value());
  EXPECT_EQ(parse_json(" true "), Value(true));
  EXPECT_EQ(parse_json("false"), Value(false));
  EXPECT_EQ(parse_json("\"x\""), Value("x"));
  EXPECT_EQ(parse_json("42"), Value(42));
  // Tab, carriage return and newline are skipped on both sides of a top-level scalar, just as
  // spaces are.
  EXPECT_EQ(parse_json("\t\r\n-7\n"), Value(-7));
}

TEST(JsonRead, NumbersKeepTheirKind) {
  // "-0" is read as the small integer 0 rather than as a float; only a fraction or an exponent
  // makes a float, as the next lines show.
  Value zero = parse_json("-0");
  EXPECT_TRUE(zero.is_small_int());
  EXPECT_EQ(zero.as_int(), 0);
  EXPECT_TRUE(parse_json("1.0").is_float());
  EXPECT_TRUE(parse_json("1e2").is_float());
  EXPECT_TRUE(parse_json("1E2").is_float());
  EXPECT_EQ(parse_json("2.5e-3").as_double(), 0.0025);
  // The int64 bounds themselves still read through as_int; one step beyond them the value becomes
  // a BigInt, as the next test shows.
  EXPECT_EQ(parse_json("9223372036854775807").as_int(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse_json("-9223372036854775808").as_int(), std::numeric_limits<int64_t>::min());
  // An exponent out of range saturates instead of failing: 1e400 overflows to infinity and -1e-400
  // underflows to zero.
  EXPECT_EQ(parse_json("1e400").as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_json("-1e-400").as_double(), 0.0);
}

TEST(JsonRead, BigIntegersRoundTripDigitForDigit) {
  for (const char* text : {"9223372036854775808", "-9223372036854775809",
                           "123456789012345678901234567890"}) {
    Value v = parse_json(text);
    // A BigInt keeps its decimal digits as text, sign included, so to_json writes back exactly the
    // digits that were read, also inside a list.
    ASSERT_EQ(v.kind(), Value::Kind::BigInt) << text;
    EXPECT_EQ(v.as_big().digits, text);
    EXPECT_EQ(to_json(v), text);
  }
  EXPECT_EQ(to_json(parse_json("[1, 18446744073709551616]")), "[1, 18446744073709551616]");
}

TEST(JsonRead, NanAndInfinities) {
  // NaN, Infinity and -Infinity are accepted as literals even though standard JSON has no such
  // values, and to_json writes them with the same spellings.
  EXPECT_TRUE(std::isnan(parse_json("NaN").as_double()));
  EXPECT_EQ(parse_json("Infinity").as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_json("[-Infinity]").as_list()[0].as_double(),
            -std::numeric_limits<double>::infinity());
  EXPECT_EQ(to_json(parse_json("[NaN, Infinity, -Infinity]")), "[NaN, Infinity, -Infinity]");
}

TEST(JsonRead, RepeatedKeyKeepsFirstPositionAndLastValue) {
  // The repeated "a" keeps the place of its first appearance but takes the value of its last, so
  // it still comes before "b" and holds 3.
  Value v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(to_json(v), R"({"a": 3, "b": 2})");
}

// Objects nested in members and in arrays, between the members of their
// parent, each keep exactly their own members.
TEST(JsonRead, NestedObjectsKeepTheirOwnMembers) {
  // The outer "a" first holds an object whose own repeated "x" ends as {}, but the top-level "a":
  // 0 later replaces that whole object. In the third array element "d" keeps its last value, and
  // objects at each depth keep only their own keys.
  const char* text = R"({"a": {"x": 1, "y": {"z": 2}, "x": {}}, "b": [{"c": 3}, {}, {"d": 4, "d": [{"e": 5}]}], "a": 0})";
  EXPECT_EQ(to_json(parse_json(text)), R"({"a": 0, "b": [{"c": 3}, {}, {"d": [{"e": 5}]}]})");
  EXPECT_EQ(to_json(parse_json(R"([{"k": {"k": {"k": 1}}}, {"k": 2}])")), R"([{"k": {"k": {"k": 1}}}, {"k": 2}])");
}

TEST(JsonRead, UniqueKeysRefuseARepeatedKeyAtAnyDepth) {
  auto error = [](std::string_view text) {
    try {
      parse_json_unique_keys(text);
    } catch (const Error& e) {
      return e.name() + ": " + e.message();
    }
    return std::string("(parsed)");
  };
  EXPECT_EQ(error(R"({"a": 1, "b": 2, "a": 3})"), "JSONDecodeError: Repeated key 'a': line 1 column 18 (char 17)");
  EXPECT_EQ(error("{\"o\": {\"k\": {}, \"k\": 1}}"), "JSONDecodeError: Repeated key 'k': line 1 column 17 (char 16)");
  EXPECT_EQ(error("{\"a\": 1,\n \"a\": 1}"), "JSONDecodeError: Repeated key 'a': line 2 column 2 (char 10)");
  // The same key in sibling objects is no repetition.
  EXPECT_EQ(to_json(parse_json_unique_keys(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}}])")),
            R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}}])");
  // Text that is merely malformed still fails with the ordinary decode message, not a repeated-key
  // one.
  EXPECT_EQ(error("{\"a\": "), "JSONDecodeError: Expecting value: line 1 column 7 (char 6)");
}

TEST(JsonRead, StringEscapes) {
  EXPECT_EQ(parse_json(R"("\"\\\/\b\f\n\r\t")").as_str(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse_json(R"("caf\u00e9")").as_str(), "caf\xC3\xA9");
  EXPECT_EQ(parse_json(R"("\u00E9")").as_str(), "\xC3\xA9");
  EXPECT_EQ(parse_json(R"("\ud83d\ude00")").as_str(), "\xF0\x9F\x98\x80");  // a pair combines
  EXPECT_EQ(parse_json(R"("\ud800")").as_str(), "\xED\xA0\x80");            // lone high
  EXPECT_EQ(parse_json(R"("\ude00x")").as_str(), "\xED\xB8\x80x");          // lone low
  EXPECT_EQ(parse_json(R"("\ud800\u0041")").as_str(), "\xED\xA0\x80" "A");  // high, not a pair
  EXPECT_EQ(parse_json("\"caf\xC3\xA9\"").as_str(), "caf\xC3\xA9");         // raw UTF-8 kept
}

TEST(JsonRead, LoneSurrogatesRoundTrip) {
  EXPECT_EQ(to_json(parse_json(R"(["\ud800", "\udfff"])")), R"(["\ud800", "\udfff"])");
}

TEST(JsonRead, ErrorsNamePythonStylePositions) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"   ", "Expecting value: line 1 column 4 (char 3)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a": 1,})", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {R"({"a": 1 "b": 2})", "Expecting ',' delimiter: line 1 column 9 (char 8)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"true x", "Extra data: line 1 column 6 (char 5)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"{}\n[]", "Extra data: line 2 column 1 (char 3)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"[\"a\\", "Unterminated string starting at: line 1 column 2 (char 1)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {R"("\x")", "Invalid \\escape: line 1 column 2 (char 1)"},
      {R"("\u12")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {R"("\u12g4")", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      // An escape may not end the input, so a cut-off string reports the escape.
      {R"("\u00e9)", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {R"("\ud800\udc00)", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      // Positions count code points, not bytes.
      {"[\"\xC3\xA9\xC3\xA9\" x]", "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"[\n  1,\n  x]", "Expecting value: line 3 column 3 (char 9)"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.text), c.message) << c.text;
}

TEST(JsonRead, NestingLimit) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(parse_json(ok));

  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  // One bracket past the limit fails at char 512, the index of that extra bracket, so this message
  // ties kMaxJsonDepth to 512.
  EXPECT_EQ(decode_error(deep), "Maximum nesting depth exceeded: line 1 column 513 (char 512)");

  // Far deeper input fails the same way rather than exhausting the stack.
  std::string huge;
  // 200000 unclosed levels: only the message prefix is checked, and the depth error must win over
  // the input being unterminated.
  for (int i = 0; i < 200000; ++i) huge += "{\"a\":";
  EXPECT_EQ(decode_error(huge).rfind("Maximum nesting depth exceeded", 0), 0u);
}

TEST(JsonWrite, CompactForm) {
  // Members are written in insertion order, not sorted, so "b" comes before "a". Separators are ",
  // " and ": ", and empty containers print as {} and [].
  Object inner{{"x", List{1, 2.5, nullptr, true, false}}, {"y", Object{}}, {"z", List{}}};
  Value v = Object{{"b", "text"}, {"a", inner}};
  EXPECT_EQ(to_json(v),
            R"({"b": "text", "a": {"x": [1, 2.5, null, true, false], "y": {}, "z": []}})");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xC3\xA9", R"("caf\u00e9")"},
      {"\xE2\x80\x94", R"("\u2014")"},
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      {"a\xFF" "b", R"("a\ufffdb")"},     // invalid byte
      {"\xC3", R"("\ufffd")"},            // truncated sequence
      {"\xE2\x80" "x", R"("\ufffdx")"},  // truncated in the middle
      // escapes between runs of plain text, at either end and back to back
      {"say \"hi\" <now> & \\go\n", R"("say \"hi\" <now> & \\go\n")"},
      {"\"\"x\x7f" "y\xC3\xA9", R"("\"\"x\u007fy\u00e9")"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(Value(c.in)), c.out) << c.in;
}

// Plain text is skipped a word at a time on both sides: a byte that needs
// care is found wherever it falls against the word boundaries.
TEST(JsonString, EveryEscapeAtEveryOffsetInPlainText) {
  const struct {
    std::string raw;
    const char* escaped;
  } specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"},
                  {"\x1f", "\\u001f"}, {"\x7f", "\\u007f"}, {"\xC3\xA9", "\\u00e9"}};
  const std::string plain = "abcdefghijklmnopqrs";  // longer than two words
  // Each special is spliced in at every offset from 0 to plain.size(), and the escaped form must
  // also parse back to the same bytes.
  for (size_t at = 0; at <= plain.size(); ++at) {
    for (const auto& c : specials) {
      const std::string text = plain.substr(0, at) + c.raw + plain.substr(at);
      const std::string json = "\"" + plain.substr(0, at) + c.escaped + plain.substr(at) + "\"";
      EXPECT_EQ(to_json(Value(text)), json) << "at " << at;
      EXPECT_EQ(parse_json(json), Value(text)) << json;
    }
  }
  // Inside a string the reader refuses a raw control character and stops at
  // the first quote, wherever they stand.
  for (size_t at = 0; at <= plain.size(); ++at) {
    EXPECT_THROW(parse_json("\"" + plain.substr(0, at) + "\t" + plain.substr(at) + "\""), Error) << at;
    // The second string begins right after the first one's closing quote and separator, so a scan
    // that ran past that quote would merge the two elements.
    EXPECT_EQ(parse_json("[\"" + plain.substr(0, at) + "\", \"" + plain.substr(at) + "\"]"),
              Value(List{plain.substr(0, at), plain.substr(at)}));
  }
}

TEST(JsonWrite, PayloadSizes) {
  EXPECT_EQ(to_json(Object{{"content", "hello"}}), R"({"content": "hello"})");
  // Sizes count bytes of the compact output: {"content": "hello"} is 20 bytes.
  EXPECT_EQ(to_json(Object{{"content", "hello"}}).size(), 20u);
  EXPECT_EQ(to_json(Object{{"content", "caf\xC3\xA9"}}).size(), 24u);
  // Re-serializing adds the space after the colon, so 7 input bytes come back as 8.
  EXPECT_EQ(to_json(parse_json(R"({"a":1})")), R"({"a": 1})");
  EXPECT_EQ(to_json(parse_json(R"({"a":1})")).size(), 8u);
}

TEST(JsonWrite, Indented) {
  // Each member or element goes on its own line, indented by the given width per level, with no
  // trailing comma. Empty containers stay {} and [] on one line, and a scalar prints as in compact
  // form.
  Value v = Object{{"a", 1}, {"b", List{1, Object{{"c", "\xC3\xA9"}}, List{}}}, {"d", Object{}}};
  EXPECT_EQ(to_json_indented(v, 2),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": \"\\u00e9\"\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"d\": {}\n"
            "}");
  EXPECT_EQ(to_json_indented(List{}), "[]");
  EXPECT_EQ(to_json_indented(Value(1.5)), "1.5");
  EXPECT_EQ(to_json_indented(List{1}, 4), "[\n    1\n]");
}

TEST(JsonWrite, HtmlForm) {
  Value v = Object{{"<k>", "</script>&caf\xC3\xA9\xF0\x9F\x98\x80\n"}, {"n", List{1, 2}}};
  EXPECT_EQ(to_json_html(v),
            "{\"\\u003ck\\u003e\": \"\\u003c/script\\u003e\\u0026caf\xC3\xA9\xF0\x9F\x98\x80\\n\", "
            "\"n\": [1, 2]}");
  EXPECT_EQ(to_json_html(Value("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c")), "\"a\\u2028b\\u2029c\"");
  EXPECT_EQ(to_json_html(Value("plain <b>\x7f</b> \"end\"")),
            "\"plain \\u003cb\\u003e\x7f\\u003c/b\\u003e \\\"end\\\"\"");
}

// Reading one member checks the text exactly as parsing it whole does.
TEST(JsonMember, AgreesWithTheWholeParse) {
  // deep nests 600 levels, above the 512-level limit, so the member reader must refuse too-deep
  // input even inside a member it was not asked for.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::string texts[] = {
      R"({"ts": 1.5, "tool": "recall", "ok": true})",
      R"({"tool": "a", "x": [1, {"tool": "inner"}], "tool": "last"})",
      R"({"x": {"tool": 1}, "y": [null, NaN, -Infinity, "\u00e9\ud83d\ude00"]})",
      R"({"tool": {"nested": [1, 2.5e3, -0]}})",
      R"({})", R"([{"tool": 1}])", R"("tool")", "3", "null",
      R"({"tool": "recall")", R"({"tool": "rec)", R"({"tool": "a",})", R"({"tool" "a"})",
      R"({"tool": "a"} x)", R"({"x": [1, 2,], "tool": "a"})", R"({"x": "\q", "tool": "a"})",
      R"({"x": 01, "tool": "a"})", "{\"x\": \"a\nb\", \"tool\": 1}", "{\"tool\": \"a\tb\"}",
      "{\"x\": " + deep + ", \"tool\": 1}", "",
  };
  // For each text, both readers fail with the same message or both succeed. On success the member
  // is present exactly when get finds "tool" on the whole value, and it serializes the same, so
  // the last of a repeated key wins and a nested "tool" is ignored.
  for (const std::string& text : texts) {
    std::string whole_error, member_error;
    Value whole;
    std::optional<Value> member;
    try {
      whole = parse_json(text);
    } catch (const Error& e) {
      whole_error = e.message();
    }
    try {
      member = parse_json_member(text, "tool");
    } catch (const Error& e) {
      member_error = e.message();
    }
    EXPECT_EQ(member_error, whole_error) << text;
    if (!whole_error.empty()) continue;
    const Value* expected = whole.get("tool");
    ASSERT_EQ(member.has_value(), expected != nullptr) << text;
    if (expected) {
      EXPECT_EQ(to_json(*member), to_json(*expected)) << text;
    }
  }
}

// A document of records read with parse_json_records: what it hands over,
// what it keeps, and where it stops.
struct RecordsRead {
  // top holds what parse_json_records returned; it stays empty on error or when the document is
  // not an object.
  std::optional<Object> top;
  // handed holds, in order, each element given to the callback together with its member key.
  std::vector<std::pair<std::string, Value>> handed;
  std::string error;  // "<name>: <message>", or empty
};

RecordsRead read_records(std::string_view text, std::function<bool(std::string_view, std::string_view)> keep = {}) {
  // By default keep drops every member named "skip" wherever it is asked.
  if (!keep) keep = [](std::string_view, std::string_view key) { return key != "skip"; };
  RecordsRead r;
  try {
    // The callback throws ValueError for an element holding "stop", so a test can see that the
    // callback's exception ends the read.
    r.top = parse_json_records(text, keep, [&](std::string_view key, Object&& element) {
      if (element.contains("stop")) throw ValueError("stopped");
      r.handed.emplace_back(std::string(key), Value(std::move(element)));
    });
  } catch (const Error& e) {
    r.error = e.name() + ": " + e.message();
  }
  return r;
}

TEST(JsonRecords, HandsOverEachElementAndKeepsTheRest) {
  RecordsRead r = read_records(
      R"({"format": "x", "n": 2, "files": {"a": "1", "skip": [[]]}, "skip": {"deep": [[[]]]},)"
      R"( "records": [{"id": 1, "skip": {}}, {}], "more": []})");
  EXPECT_EQ(r.error, "");
  ASSERT_TRUE(r.top);
  // Trace: "skip" is dropped at the top level, inside "files" and inside a record. Each element of
  // "records" is handed over and left out of top, so "records" stays as [], while flat members and
  // "files" remain.
  EXPECT_EQ(Value(*r.top), parse_json(R"({"format": "x", "n": 2, "files": {"a": "1"}, "records": [], "more": []})"));
  ASSERT_EQ(r.handed.size(), 2u);
  EXPECT_EQ(r.handed[0], (std::pair<std::string, Value>("records", parse_json(R"({"id": 1})"))));
  EXPECT_EQ(r.handed[1].second, Value(Object{}));
  // No object at the top: checked whole, nothing built.
  EXPECT_FALSE(read_records("[1, {\"a\": []}]").top);
  EXPECT_EQ(read_records("[1, ").error, "JSONDecodeError: Expecting value: line 1 column 5 (char 4)");
}

TEST(JsonRecords, StopsAtTheFirstElementItCannotTake) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"records": [{"stop": 1}, {}, )", "ValueError: stopped"},
      {R"({"records": [{}, 1, )", "JSONDecodeError: Expecting an object: line 1 column 18 (char 17)"},
      {R"({"records": [{"a": [1]}, )", "JSONDecodeError: Expecting a flat value: line 1 column 20 (char 19)"},
      {R"({"files": {"a": {}}, )", "JSONDecodeError: Expecting a flat value: line 1 column 17 (char 16)"},
      {R"({"records": [[]]})", "JSONDecodeError: Expecting an object: line 1 column 14 (char 13)"},
      {R"({"records": [{}] "x": 1})", "JSONDecodeError: Expecting ',' delimiter: line 1 column 18 (char 17)"},
      {R"({"a": 1} x)", "JSONDecodeError: Extra data: line 1 column 10 (char 9)"},
  };
  // Each text is cut off after its bad element, so an error naming that element shows the read
  // stops there without checking the rest. Record elements must be objects: the 1 at char 17
  // fails. Their members must be flat: the [ at char 19 fails, and so does a nested value in
  // "files".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RecordsRead r = read_records(c.text);
    EXPECT_EQ(r.error, c.error);
  }
  // The caller may refuse a member by its name before its value is read.
  RecordsRead r = read_records(R"({"records": [{"id": 1, "bad": [[[[]]]]}]})", [](std::string_view, std::string_view key) {
    // keep sees the key before the value is read, so this ValueError wins over the "Expecting a
    // flat value" error that the nested list would otherwise raise.
    if (key == "bad") throw ValueError("bad member");
    return true;
  });
  EXPECT_EQ(r.error, "ValueError: bad member");
}

TEST(FormatFloat, PythonReprForms) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1e-07, "1e-07"},
      {1.5e-10, "1.5e-10"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  // The expected texts follow Python's repr. They use the shortest digits that read back the same,
  // add ".0" to integral values, and switch to exponent form below 1e-4 and from 1e16 up. The
  // exponent carries a sign and at least two digits.
  for (const Case& c : cases) EXPECT_EQ(format_float(c.d), c.text);
}

TEST(FormatFloat, RoundTripsThroughTheReader) {
  // Values such as 2.675 and 4.35 have no exact binary form, yet the shortest text must still read
  // back to the same double.
  for (double d : {0.1, 1.0 / 3, 2.675, 1e-300, 6.02214076e23, -1e16, 4.35}) {
    Value back = parse_json(to_json(Value(d)));
    // Even -1e16 comes back as a float, because its text has an exponent, and 1.0 because its text
    // has ".0".
    EXPECT_TRUE(back.is_float());
    EXPECT_EQ(back.as_double(), d);
  }
}

}  // namespace
}  // namespace velk
