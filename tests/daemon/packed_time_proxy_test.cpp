// Packed clock times need 57 bits: through the daemon's JSON they must stay
// exact integers, odd low digits included, in arguments and in results.
#include <gtest/gtest.h>

#include "daemon/daemon_spawn.h"
#include "daemon/daemon_test_support.h"
#include "daemon/db_proxy.h"
#include "engine/ondrel_db.h"

namespace velk {
namespace {

using namespace testing_support;

TEST(PackedTimeThroughTheDaemon, OddValuesAboveTwoToThe53SurviveBothWays) {
  TempDir dir;
  set_daemon_executable(dir / "no-such-program");
  OndrelDB db(dir / "store");
  auto engine = std::make_shared<FakeEngine>();
  // Only these three operations of the fake engine reach the real store; the daemon passes their
  // arguments and results through its JSON.
  for (const char* op : {"write_hypothesis", "list_pending_hypotheses", "list_eligible_prospective"})
    engine->set(op, [&db, op](const List& a, const Object& k) { return db.call(op, a, k); });
  InProcessDaemon daemon(dir / "data", engine);
  DbProxy proxy(daemon.url(), daemon.token());

  // 2^62 + 12345 is odd and far above 2^53, so a trip through a double would round away its low
  // digits.
  const int64_t deadline = (int64_t{1} << 62) + 12345;  // no double holds it
  proxy.call("write_hypothesis", {},
             Object{{"tenant_id", "t"}, {"prediction", "p"}, {"resolution_deadline_packed", deadline}});
  List rows = proxy.call("list_pending_hypotheses", {}, Object{{"tenant_id", "t"}}).as_list();
  ASSERT_EQ(rows.size(), 1u);
  const Value* sent_back = rows[0].get("resolution_deadline_packed");
  // An integer that had become a double on the way would fail here, even if it compared equal.
  ASSERT_TRUE(sent_back->is_small_int());
  EXPECT_EQ(sent_back->as_int(), deadline);

  // Shifting by 16 lifts the value above 2^53, and the added 7 sets its low bits.
  const int64_t now = (int64_t{1765000000123} << 16) + 7;
  Value reply = proxy.call("list_eligible_prospective", {}, Object{{"tenant_id", "t"}, {"now_packed", now}});
  // The reply is checked as text, so the digits must appear exactly, followed by a comma.
  EXPECT_NE(reply.as_str().find("\"now_packed\": " + std::to_string(now) + ","), std::string::npos);
  set_daemon_executable("");
}

}  // namespace
}  // namespace velk
