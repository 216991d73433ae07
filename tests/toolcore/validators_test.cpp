// The shared bounds for counts, hours, names and snapshot ids.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/errors.h"
#include "toolcore/validators.h"

namespace velk {
namespace {

// Returns "" when nothing is thrown, unlike error_of_call, which returns "none".
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.name() + ": " + e.message();
  }
  return "";
}

TEST(Validators, LimitIsClamped) {
  // Values are clamped into [1, 10000] rather than rejected; INT64_MAX still yields 10000.
  const std::pair<int64_t, int64_t> cases[] = {{0, 1},         {-5, 1},         {1, 1},
                                               {20, 20},       {10000, 10000},  {10001, 10000},
                                               {INT64_MAX, 10000}};
  for (auto [given, expected] : cases) EXPECT_EQ(validate_limit(given), expected) << given;
}

TEST(Validators, HoursMustBeInRange) {
  // 1 to 8760 inclusive is accepted; values outside that range throw instead of being clamped.
  for (int64_t ok : {1, 168, 8760}) EXPECT_EQ(validate_hours(ok), ok);
  for (int64_t bad : {0, -1, 8761})
    EXPECT_EQ(failure([&] { validate_hours(bad); }), "ValueError: hours must be 1-8760") << bad;
}

TEST(Validators, SnapshotIdForm) {
  // "snap-" in any letter case, followed by at least one hex digit or hyphen; "snap--" passes,
  // while "_", spaces, a trailing newline and a leading space do not.
  for (const std::string& ok : std::vector<std::string>{"snap-0", "snap-abc-123", "SNAP-ABCDEF", "Snap-dead-BEEF", "snap--"})
    EXPECT_EQ(validate_snapshot_id(ok), ok);
  // 5 + 251 = 256 characters is the longest accepted id; one more fails.
  std::string longest = "snap-" + std::string(251, 'a');
  EXPECT_EQ(validate_snapshot_id(longest), longest);
  for (const std::string& bad : std::vector<std::string>{"snap-", "snap-g", "snap-1_2", "snap-1 2", "xsnap-1", " snap-1", "", "snap-1\n",
                          longest + "a"})
    EXPECT_EQ(failure([&] { validate_snapshot_id(bad); }), "ValueError: Invalid snapshot_id format") << bad;
}

TEST(Validators, NameLengthInCharacters) {
  EXPECT_EQ(validate_name(""), "");
  EXPECT_EQ(validate_name(std::string(256, 'n')).size(), 256u);
  std::string wide;
  // 256 copies of "é" are 512 bytes yet still pass, so the limit counts characters. The optional
  // second argument names the field in the error message.
  for (int i = 0; i < 256; ++i) wide += "\u00e9";
  EXPECT_EQ(validate_name(wide), wide);
  EXPECT_EQ(failure([&] { validate_name(std::string(257, 'n')); }), "ValueError: name must be <= 256 chars");
  EXPECT_EQ(failure([&] { validate_name(wide + "x", "snapshot name"); }),
            "ValueError: snapshot name must be <= 256 chars");
}

}  // namespace
}  // namespace velk
