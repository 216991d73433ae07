// The back-off after a failed beacon send, on a clock the test sets: how
// long it holds, how it grows, and which files it trusts.
#include "beacon/send_backoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "beacon/beacon_config.h"
#include "beacon_fixture.h"

namespace velk {
namespace {

using namespace beacon_test;

constexpr double kT0 = 1'800'000'000.0;

class SendBackoffTest : public BeaconEnvTest {
 protected:
  std::string file() const { return state(".beacon_backoff"); }
  double wait() const { return read_backoff(file()).value().wait_s; }
};

TEST_F(SendBackoffTest, AFailureHoldsSendsBackForAnHour) {
  EXPECT_FALSE(backoff_holds(file(), kT0));
  record_send_failure(file(), kT0);
  EXPECT_EQ(mode_of(state()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  const struct {
    double at;
    bool holds;
  } cases[] = {{kT0, true}, {kT0 + 3599, true}, {kT0 + 3600, false}, {kT0 + 86400, false},
               {kT0 - 1, false}};  // recorded in the future: the clock was set back
  for (const auto& c : cases) EXPECT_EQ(backoff_holds(file(), c.at), c.holds) << c.at - kT0;

  clear_backoff(file());
  EXPECT_FALSE(exists(file()));
  EXPECT_FALSE(backoff_holds(file(), kT0 + 1));
  clear_backoff(file());  // nothing to remove is fine
}

TEST_F(SendBackoffTest, TheWaitDoublesWhileFailuresGoOnUpToTheHeartbeatInterval) {
  double now = kT0;
  record_send_failure(file(), now);
  std::vector<double> waits{wait()};
  for (int i = 0; i < 7; ++i) {
    now += waits.back();  // the next try comes as soon as the wait has run out
    ASSERT_FALSE(backoff_holds(file(), now));
    record_send_failure(file(), now);
    waits.push_back(wait());
  }
  EXPECT_EQ(waits, (std::vector<double>{3600, 7200, 14400, 28800, 57600, 86400, 86400, 86400}));
  EXPECT_EQ(read_backoff(file())->failed_at, now);

  // A failure reported while the back-off holds was sent before it was
  // recorded: it neither restarts nor grows the wait.
  record_send_failure(file(), now + 10);
  EXPECT_EQ(read_backoff(file())->failed_at, now);
  EXPECT_EQ(wait(), 86400);

  clear_backoff(file());  // a send got through: the next failure starts over
  record_send_failure(file(), now + 20);
  EXPECT_EQ(wait(), kFirstBackoffS);
}

TEST_F(SendBackoffTest, OnlyAWellFormedRegularFileCounts) {
  const struct {
    const char* text;
    bool counts;
  } cases[] = {
      {R"({"failed_at": 1800000000.0, "wait_s": 3600.0})", true},
      {R"({"failed_at": 1800000000, "wait_s": 999999999})", true},  // read as the longest wait
      {R"({"failed_at": 1800000000.0, "wait_s": 0})", false},
      {R"({"failed_at": 1800000000.0, "wait_s": -5})", false},
      {R"({"failed_at": "yesterday", "wait_s": 3600})", false},
      {R"({"failed_at": Infinity, "wait_s": 3600})", false},
      {R"({"wait_s": 3600})", false},
      {"[1800000000, 3600]", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write(file(), c.text);
    EXPECT_EQ(backoff_holds(file(), kT0 + 1), c.counts) << c.text;
  }
  write(file(), R"({"failed_at": 1800000000, "wait_s": 999999999})");
  EXPECT_EQ(wait(), kHeartbeatIntervalS);
}

TEST_F(SendBackoffTest, ASymlinkInItsPlaceIsNeitherReadNorWrittenThrough) {
  const std::string target = (home_ / "elsewhere").string();
  const std::string planted = R"({"failed_at": 1800000000.0, "wait_s": 3600.0})";
  write(target, planted);
  std::filesystem::create_directories(state());
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  EXPECT_FALSE(backoff_holds(file(), kT0 + 1));

  record_send_failure(file(), kT0 + 1);
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_TRUE(backoff_holds(file(), kT0 + 2));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), planted);

  std::filesystem::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // a FIFO must not hang the reader
  EXPECT_FALSE(backoff_holds(file(), kT0 + 1));
}

}  // namespace
}  // namespace velk
