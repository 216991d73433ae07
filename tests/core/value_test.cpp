/*
 * Checks that Value keeps its kinds apart in equality, how each kind maps to a truth value, and
 * that wrong-kind access raises TypeError. Also checks that a large Object keeps insertion order,
 * replacement, erasure and lookups consistent, and carries them into a copy.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/value.h"

namespace velk {
namespace {

TEST(ValueTest, KindsStayDistinct) {
  // Equality compares kind as well as number, so true differs from 1 and 2.0 from 2. 2^63 does not
  // fit in int64_t, so it is held as the BigInt kind, yet is_int still reports true.
  EXPECT_FALSE(Value(true) == Value(1));
  EXPECT_FALSE(Value(2.0) == Value(2));
  EXPECT_TRUE(Value(2) == Value(int64_t{2}));
  EXPECT_TRUE(Value(static_cast<unsigned long long>(1) << 63).is_int());
  EXPECT_EQ(Value(static_cast<unsigned long long>(1) << 63).kind(), Value::Kind::BigInt);
}

TEST(ValueTest, TruthValues) {
  // A list holding only None is truthy, because for containers only emptiness counts.
  for (const Value& v : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value(List{}), Value(Object{})})
    EXPECT_FALSE(v.truthy());
  for (const Value& v : {Value(true), Value(-1), Value(0.5), Value("x"), Value(List{Value()})})
    EXPECT_TRUE(v.truthy());
}

TEST(ValueTest, WrongKindAccessIsTypeError) {
  try {
    (void)Value("x").as_int();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.name(), "TypeError");
  }
}

// Objects switch to a hash index once large; order, replacement and erasure
// must behave the same on both sides of that switch.
TEST(ObjectTest, LargeObjectsKeepOrderAndLookups) {
  Object o;
  for (int i = 0; i < 100; ++i) o.set("k" + std::to_string(i), i);
  // Setting an existing key replaces its value and keeps its place, so k5 stays at index 5 and the
  // size stays 100.
  o.set("k5", "five");  // replaced in place
  ASSERT_EQ(o.size(), 100u);
  EXPECT_EQ(o.find("k5")->as_str(), "five");
  EXPECT_EQ(o.begin()[5].first, "k5");
  // Erasing the first key moves k1 to the front, and lookups of later keys still find their
  // values.
  EXPECT_TRUE(o.erase("k0"));
  EXPECT_EQ(o.find("k0"), nullptr);
  EXPECT_EQ(o.find("k99")->as_int(), 99);
  EXPECT_EQ(o.begin()->first, "k1");
  o["new"] = 7;
  EXPECT_EQ(o.find("new")->as_int(), 7);
  // The copy must answer lookups on its own and compare equal entry by entry.
  Object copy = o;
  EXPECT_EQ(copy.find("k42")->as_int(), 42);
  EXPECT_TRUE(copy == o);
}

}  // namespace
}  // namespace velk
