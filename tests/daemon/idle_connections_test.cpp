// Sockets that connect and send nothing, or only part of a head, must not
// keep the daemon from reading the requests of its real clients.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <future>

#include "daemon/daemon_test_support.h"
#include "daemon/head_gate.h"

namespace velk {
namespace {

using namespace testing_support;

// Whether the peer closed fd within `limit` seconds.
bool closed_by_peer(int fd, double limit) {
  const double deadline = monotonic_seconds() + limit;
  char byte;
  while (monotonic_seconds() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// Both ends of every connection live in this process.
bool enough_descriptors(rlim_t want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur >= want;
}

// More idle sockets than the daemon keeps waiting: half send nothing, half
// a partial head. A health check and an authenticated call are answered
// meanwhile, a head sent in two parts is read whole, and the idle sockets
// are closed once their head is overdue (the oldest at once, to make room
// for the newer ones).
TEST(IdleConnections, NeverKeepRequestsOutAndAreClosedWhenTheirHeadIsOverdue) {
  constexpr size_t kIdle = kMaxWaitingHeads + 100;
  if (!enough_descriptors(4 * kIdle)) GTEST_SKIP() << "not enough file descriptors";
  TempDir dir;
  DaemonOptions options;
  options.idle_sec = 0;
  InProcessDaemon daemon(dir / "data", std::make_shared<FakeEngine>(), options);
  const int port = port_of(daemon.url());
  const Headers token = {{"X-Daemon-Token", daemon.token()}};

  std::vector<Fd> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(connect_loopback(port));
    ASSERT_TRUE(idle.back().valid()) << i;
    if (i % 2) (void)!send(idle.back().get(), "GET /health HTTP/1.1\r\nX-Da", 26, MSG_NOSIGNAL);
  }
  Fd split = connect_loopback(port);
  ASSERT_TRUE(split.valid());
  const std::string first_part = "GET /health HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(send(split.get(), first_part.data(), first_part.size(), MSG_NOSIGNAL), ssize_t(first_part.size()));

  HttpReply health = http_request(daemon.url(), "GET", "/health", token, "", 10);
  EXPECT_EQ(health.status, 200) << health.body;
  HttpReply call = http_request(daemon.url(), "POST", "/rpc", token, R"({"method": "echo", "args": [1]})", 10);
  EXPECT_EQ(call.body, R"({"ok": true, "result": {"args": [1], "kwargs": {}}})");

  const std::string rest = "X-Daemon-Token: " + daemon.token() + "\r\n\r\n";
  ASSERT_EQ(send(split.get(), rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  std::string reply(64, '\0');
  pollfd p{split.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  reply.resize(static_cast<size_t>(std::max<ssize_t>(0, recv(split.get(), reply.data(), reply.size(), 0))));
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.0 200") << reply;

  EXPECT_TRUE(closed_by_peer(idle.front().get(), 1)) << "the oldest idle socket made way";
  EXPECT_TRUE(closed_by_peer(idle.back().get(), kHeadReadTimeoutSec + 10)) << "a partial head overran";
  EXPECT_TRUE(closed_by_peer(idle[kIdle - 2].get(), 1)) << "a silent socket overran";
}

// With one of two handler threads held by a long call, ten requests whose
// heads come in together wait for the other thread and are answered in turn.
TEST(IdleConnections, HeadsWaitingForAHandlerAreServedInTurn) {
  TempDir dir;
  auto engine = std::make_shared<FakeEngine>();
  std::promise<void> release;
  std::atomic<bool> running{false};
  engine->set("slow", [&running, gate = release.get_future().share()](const List&, const Object&) {
    running = true;
    gate.wait();
    return Value("done");
  });
  DaemonOptions options;
  options.idle_sec = 0;
  options.max_connections = 2;
  InProcessDaemon daemon(dir / "data", engine, options);
  const Headers token = {{"X-Daemon-Token", daemon.token()}};
  auto slow = std::async(std::launch::async, [&] {
    return http_request(daemon.url(), "POST", "/rpc", token, R"({"method": "slow"})", 30);
  });
  // However the test ends, the long call ends before the daemon is torn down.
  struct Release {
    std::promise<void>& gate;
    ~Release() {
      try {
        gate.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_at_end{release};
  ASSERT_TRUE(eventually([&] { return running.load(); }));

  std::vector<Fd> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(connect_loopback(port_of(daemon.url())));
  const std::string request = "GET /health HTTP/1.1\r\nX-Daemon-Token: " + daemon.token() + "\r\n\r\n";
  for (const Fd& c : clients) ASSERT_EQ(send(c.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  for (size_t i = 0; i < clients.size(); ++i) {
    pollfd p{clients[i].get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "request " << i << " was never answered";
    char reply[12];
    EXPECT_EQ(recv(clients[i].get(), reply, sizeof reply, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(reply, 12), "HTTP/1.0 200");
  }
  release.set_value();
  EXPECT_EQ(slow.get().status, 200);
}

}  // namespace
}  // namespace velk
