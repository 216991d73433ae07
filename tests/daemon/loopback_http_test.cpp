// The client side of the loopback HTTP layer against peers that misbehave.
#include "daemon/loopback_http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "daemon/daemon_test_support.h"

namespace velk {
namespace {

using namespace testing_support;

// Answers one request with a status line, then one header line every
// `every`, `lines` times, then the end of the head and a body: each wait of
// the client is short, the whole reply is not. Stops once the client left.
class DrippingServer {
 public:
  DrippingServer(std::chrono::milliseconds every, int lines) {
    listener_ = listen_loopback(&port_);
    thread_ = std::thread([this, every, lines] {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      HttpConnection request{Fd(dup(conn.get()))};
      HttpRequest head;
      if (!request.read_head(&head)) return;
      auto say = [&](const std::string& text) {
        return send(conn.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
      };
      bool open = say("HTTP/1.0 200 OK\r\n");
      for (int i = 0; open && i < lines && !stop_; ++i) {
        std::this_thread::sleep_for(every);
        open = say("X-Drip: " + std::to_string(i) + "\r\n");
      }
      if (open) say("Content-Length: 12\r\n\r\n{\"ok\": true}");
    });
  }
  ~DrippingServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(LoopbackHttpClient, AReplyThatDripsIsCutOffAtTheTimeOutOfTheWholeRequest) {
  // Forty lines 100 ms apart: every wait is far below the 1 s time-out.
  DrippingServer server(std::chrono::milliseconds(100), 40);
  try {
    HttpReply reply = http_request(server.url(), "GET", "/health", {}, "", 1.0);
    FAIL() << "a reply came: " << reply.status;
  } catch (const HttpTransportError& e) {
    EXPECT_STREQ(e.what(), "timed out");
    EXPECT_TRUE(e.request_sent());
  }
}

TEST(LoopbackHttpClient, AReplyWithinTheTimeOutArrivesWhole) {
  DrippingServer server(std::chrono::milliseconds(10), 3);
  HttpReply reply = http_request(server.url(), "GET", "/health", {}, "", 5.0);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\": true}");
}

}  // namespace
}  // namespace velk
