// The head gate: a connection given back while the accepting loop polls
// joins the others only at the loop's next look, so that the poll's entries
// stay in step with the connections they stand for.
#include "daemon/head_gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

namespace velk {
namespace {

struct Pair {
  Fd server, client;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server.reset(fds[0]);
    client.reset(fds[1]);
  }
  void send_head() {
    const std::string head = "POST /rpc HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
};

// Connections handed over, kept until the clients have closed, so that
// their closing does not wait for the clients.
using Taken = std::vector<HttpConnection>;

size_t look(HeadGate& gate, Taken& taken) {
  std::vector<pollfd> fds;
  gate.watch(fds);
  if (!fds.empty()) poll(fds.data(), fds.size(), 1000);
  Taken ready = gate.collect(fds, 0, 10);
  for (HttpConnection& c : ready) taken.push_back(std::move(c));
  return ready.size();
}

TEST(HeadGate, AConnectionGivenBackDuringAPollJoinsAtTheNextLook) {
  Taken taken;
  HeadGate gate;
  Pair accepted, kept;
  gate.admit(std::move(accepted.server));
  std::vector<pollfd> fds;
  gate.watch(fds);
  ASSERT_EQ(fds.size(), 1u);
  gate.keep(std::move(kept.server), "");
  kept.send_head();
  accepted.send_head();
  ASSERT_EQ(poll(fds.data(), fds.size(), 1000), 1);
  taken = gate.collect(fds, 0, 10);
  EXPECT_EQ(taken.size(), 1u) << "only the connection that was polled";
  EXPECT_EQ(look(gate, taken), 1u) << "the kept one, once watched";
  EXPECT_EQ(look(gate, taken), 0u);
}

TEST(HeadGate, TheExitClosesKeptConnectionsWithNoRequestUnderWay) {
  Taken handed;
  HeadGate gate;
  Pair idle, sending;
  gate.keep(std::move(idle.server), "");
  gate.keep(std::move(sending.server), "POST /rpc HTTP/1.1\r\n");
  handed = gate.release_all();
  EXPECT_EQ(handed.size(), 1u);
  char byte;
  EXPECT_EQ(recv(idle.client.get(), &byte, 1, MSG_DONTWAIT), 0) << "closed";
}

}  // namespace
}  // namespace velk
