/*
 * Checks bind, which matches a List of positional arguments and an Object of keyword arguments to
 * a Signature and fills in defaults. It converts numbers and truth values to each parameter's type
 * and throws Python-style TypeError, ValueError, OverflowError or KeyError messages. Each
 * parameter entry reads as a name, a ParamType, a nullable flag, then an optional default, where
 * nullopt marks it required, then a text left empty here. bind_error turns a thrown error into its
 * message after checking the error's name.
 */
#include "core/signature.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/errors.h"

namespace velk {
namespace {

// The shapes of two real tools: one with a float, one with integers.
const Signature kRemember{
    "remember",
    {
        {"content", ParamType::Str, false, std::nullopt, ""},
        {"tags", ParamType::List, true, Value(), ""},
        {"tenant_id", ParamType::Str, true, Value(), ""},
        {"scope", ParamType::Str, false, Value("workspace"), ""},
        {"importance", ParamType::Float, true, Value(), ""},
    }};

// budget_tokens and top_k default to 4000 and 20; as_of_ms is the only nullable parameter and
// defaults to null.
const Signature kRecall{
    "recall",
    {
        {"query", ParamType::Str, false, std::nullopt, ""},
        {"budget_tokens", ParamType::Int, false, Value(4000), ""},
        {"top_k", ParamType::Int, false, Value(20), ""},
        {"pinned", ParamType::Bool, false, Value(false), ""},
        {"as_of_ms", ParamType::Int, true, Value(), ""},
    }};

// Returns "(bound)" when bind succeeds, so a case that should have failed shows as a mismatch.
std::string bind_error(const Signature& sig, const List& args, const Object& kwargs,
                       const char* name = "TypeError") {
  try {
    bind(sig, args, kwargs);
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), name) << e.what();
    return e.message();
  }
  return "(bound)";
}

TEST(Bind, PositionalKeywordAndDefaults) {
  // The first two parameters are filled by position and importance by keyword; tenant_id and scope
  // take their defaults of null and "workspace".
  BoundArgs a = bind(kRemember, {"hello", List{"t"}}, {{"importance", 0.5}});
  EXPECT_EQ(a["content"], Value("hello"));
  EXPECT_EQ(a["tags"], Value(List{"t"}));
  EXPECT_EQ(a["tenant_id"], Value());
  EXPECT_EQ(a["scope"], Value("workspace"));
  EXPECT_EQ(a["importance"], Value(0.5));
  EXPECT_EQ(a.size(), 5u);
  // BoundArgs refers to the signature it was bound against, checked by address, and a name outside
  // it raises KeyError.
  EXPECT_EQ(&a.signature(), &kRemember);
  try {
    a["nope"];
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "KeyError");
  }
}

TEST(Bind, NumericConversions) {
  // Floats bound to an Int parameter are truncated toward zero, so 10.9 gives 10 and -3.7 gives
  // -3. true becomes the small int 1.
  BoundArgs r = bind(kRecall, {"q", 10.9, -3.7}, {{"as_of_ms", true}});
  EXPECT_EQ(r["budget_tokens"], Value(10));
  EXPECT_EQ(r["top_k"], Value(-3));  // toward zero
  EXPECT_EQ(r["as_of_ms"], Value(1));
  EXPECT_TRUE(r["as_of_ms"].is_small_int());

  // A float beyond int64 becomes an exact BigInt, 1e20 giving 100000000000000000000, and a BigInt
  // passes through unchanged.
  EXPECT_EQ(bind(kRecall, {"q", 1e20}, {})["budget_tokens"],
            Value(BigInt{"100000000000000000000"}));
  EXPECT_EQ(bind(kRecall, {"q", BigInt{"99999999999999999999"}}, {})["budget_tokens"],
            Value(BigInt{"99999999999999999999"}));

  // For a Float parameter an int or bool becomes a double, so 1 gives 1.0 and false gives 0.0.
  Value imp = bind(kRemember, {"c"}, {{"importance", 1}})["importance"];
  EXPECT_TRUE(imp.is_float());
  EXPECT_EQ(imp.as_double(), 1.0);
  EXPECT_EQ(bind(kRemember, {"c"}, {{"importance", false}})["importance"], Value(0.0));
  EXPECT_EQ(bind(kRemember, {"c"}, {{"importance", 5.0}})["importance"], Value(5.0));
}

TEST(Bind, BoolTakesTruthValue) {
  // Bool takes Python truthiness. Null converts to false here even though pinned is not nullable,
  // unlike top_k in the next test.
  EXPECT_EQ(bind(kRecall, {"q"}, {{"pinned", "x"}})["pinned"], Value(true));
  EXPECT_EQ(bind(kRecall, {"q"}, {{"pinned", List{}}})["pinned"], Value(false));
  EXPECT_EQ(bind(kRecall, {"q"}, {{"pinned", nullptr}})["pinned"], Value(false));
  EXPECT_EQ(bind(kRecall, {"q"}, {{"pinned", 2}})["pinned"], Value(true));
}

TEST(Bind, NullOnlyWhereNullable) {
  // Null passes only for nullable as_of_ms; elsewhere the message names its type NoneType.
  BoundArgs r = bind(kRecall, {"q"}, {{"as_of_ms", nullptr}});
  EXPECT_TRUE(r["as_of_ms"].is_null());
  EXPECT_EQ(bind_error(kRecall, {"q"}, {{"top_k", nullptr}}),
            "Argument 'top_k' must be int, got NoneType");
  EXPECT_EQ(bind_error(kRemember, {nullptr}, {}), "Argument 'content' must be str, got NoneType");
}

TEST(Bind, TypeErrors) {
  struct Case {
    const Signature* sig;
    List args;
    Object kwargs;
    const char* message;
  } cases[] = {
      {&kRemember, {42}, {}, "Argument 'content' must be str, got int"},
      {&kRemember, {"c"}, {{"importance", "0.5"}}, "Argument 'importance' must be float or None, got str"},
      {&kRemember, {"c", "tag"}, {}, "Argument 'tags' must be list or None, got str"},
      {&kRemember, {"c", Object{}}, {}, "Argument 'tags' must be list or None, got dict"},
      {&kRecall, {"q", "10"}, {}, "Argument 'budget_tokens' must be int, got str"},
      {&kRecall, {"q"}, {{"as_of_ms", List{}}}, "Argument 'as_of_ms' must be int or None, got list"},
      // Conversions run before the checks, so a bad number wins over an
      // earlier bad text.
      {&kRecall, {5}, {{"top_k", "x"}}, "Argument 'top_k' must be int, got str"},
      // Then checks run in signature order.
      {&kRemember, {5, 6}, {}, "Argument 'content' must be str, got int"},
  };
  // Type names follow Python, so an Object shows as dict. A nullable parameter adds "or None" to
  // what it expects.
  for (const Case& c : cases) EXPECT_EQ(bind_error(*c.sig, c.args, c.kwargs), c.message);
}

TEST(Bind, NonFiniteFloatForIntIsValueError) {
  // NaN and infinities cannot become integers, so these raise ValueError rather than TypeError.
  EXPECT_EQ(bind_error(kRecall, {"q", std::numeric_limits<double>::quiet_NaN()}, {}, "ValueError"),
            "cannot convert float NaN to integer");
  EXPECT_EQ(bind_error(kRecall, {"q", -std::numeric_limits<double>::infinity()}, {}, "ValueError"),
            "cannot convert float infinity to integer");
}

TEST(Bind, IntegerBeyondFloatRangeIsOverflowError) {
  // Ten to the 400th exceeds the double range, while ten to the 30th rounds to the double 1e30.
  Value huge = BigInt{"1" + std::string(400, '0')};
  EXPECT_EQ(bind_error(kRemember, {"c"}, {{"importance", huge}}, "OverflowError"),
            "int too large to convert to float");
  EXPECT_EQ(bind(kRemember, {"c"}, {{"importance", BigInt{"1" + std::string(30, '0')}}})["importance"],
            Value(1e30));
}

TEST(Bind, CallShapeErrors) {
  // The messages mirror Python's wording. The limit "from 1 to 5" counts every parameter, and the
  // missing count covers only required ones.
  EXPECT_EQ(bind_error(kRemember, {}, {}),
            "remember() missing 1 required positional argument: 'content'");
  EXPECT_EQ(bind_error(kRemember, {"c"}, {{"x", 1}}),
            "remember() got an unexpected keyword argument 'x'");
  EXPECT_EQ(bind_error(kRemember, {"c"}, {{"content", "d"}}),
            "remember() got multiple values for argument 'content'");
  EXPECT_EQ(bind_error(kRemember, {1, 2, 3, 4, 5, 6}, {}),
            "remember() takes from 1 to 5 positional arguments but 6 were given");

  // ParamType::Any accepts any value but null, and its expected name is "object".
  Signature one{"one", {{"a", ParamType::Any, false, std::nullopt, ""}}};
  EXPECT_EQ(bind_error(one, {1, 2}, {}), "one() takes 1 positional argument but 2 were given");
  EXPECT_EQ(bind_error(one, {nullptr}, {}), "Argument 'a' must be object, got NoneType");
  Signature none{"none", {}};
  // The verb follows the number given: "1 was given" here, "6 were given" above.
  EXPECT_EQ(bind_error(none, {1}, {}), "none() takes 0 positional arguments but 1 was given");
  Signature three{"three",
                  {{"a", ParamType::Any, false, std::nullopt, ""},
                   {"b", ParamType::Any, false, std::nullopt, ""},
                   {"c", ParamType::Any, false, std::nullopt, ""}}};
  // Missing names are listed in signature order and joined with "and"; b is supplied by keyword,
  // so only a and c are missing.
  EXPECT_EQ(bind_error(three, {}, {{"b", 1}}),
            "three() missing 2 required positional arguments: 'a' and 'c'");
  // With three or more names the list takes commas and a final ", and".
  EXPECT_EQ(bind_error(three, {}, {}),
            "three() missing 3 required positional arguments: 'a', 'b', and 'c'");
  // Position already fills a, so the keyword a duplicates it.
  EXPECT_EQ(bind_error(three, {1, 2, 3}, {{"a", 0}}),
            "three() got multiple values for argument 'a'");
}

TEST(Bind, ParamTypeNames) {
  // ParamType::Object is reported under Python's name "dict".
  EXPECT_STREQ(param_type_name(ParamType::Str), "str");
  EXPECT_STREQ(param_type_name(ParamType::Object), "dict");
}

}  // namespace
}  // namespace velk
