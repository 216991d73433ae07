// The client side of the loopback HTTP layer against peers that misbehave.
#include "daemon/loopback_http.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Serves connections one after another, each by its plan: answers
// `answered` requests on it, saying it stays open, then reads one more and
// closes without a reply when `drop_next`, else waits for the client to
// close. Once the plans are done it stops listening.
class KeepAliveServer {
 public:
  struct Plan {
    int answered;
    bool drop_next;
  };
  explicit KeepAliveServer(std::vector<Plan> plans) {
    listener_ = listen_loopback(&port_);
    thread_ = std::thread([this, plans] {
      for (const Plan& plan : plans) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        HttpConnection conn{Fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))};
        ++connections_;
        conn.keep_open();
        for (int i = 0; i < plan.answered + (plan.drop_next ? 1 : 0); ++i) {
          HttpRequest req;
          if (!conn.read_head(&req)) break;
          conn.read_body(std::stoul(*req.header("Content-Length")));
          ++requests_;
          if (i < plan.answered) conn.write_reply(200, "application/json", "{\"n\": " + std::to_string(requests_) + "}");
        }
        if (!plan.drop_next) conn.await_next(5.0, -1);  // until the client closes
        std::string unread;
        conn.release(&unread);  // closed here, at once
      }
      listener_.reset();
    });
  }
  ~KeepAliveServer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }

 private:
  Fd listener_;
  int port_ = 0;
  std::atomic<int> connections_{0}, requests_{0};
  std::thread thread_;
};

TEST(LoopbackHttpChannel, ReusesAConnectionThePeerKeepsOpen) {
  KeepAliveServer server({{3, false}});
  {
    HttpChannel channel(server.url());
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(channel.request("POST", "/rpc", {}, "{}", 5.0).body, "{\"n\": " + std::to_string(n) + "}");
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(LoopbackHttpChannel, AKeptConnectionClosedUnansweredIsReplacedOnce) {
  KeepAliveServer server({{1, true}, {1, false}});
  {
    HttpChannel channel(server.url());
    EXPECT_EQ(channel.request("POST", "/rpc", {}, "{}", 5.0).body, "{\"n\": 1}");
    EXPECT_EQ(channel.request("POST", "/rpc", {}, "{}", 5.0).body, "{\"n\": 3}");
  }
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.requests(), 3) << "the dropped request was sent again on a new connection";
}

TEST(LoopbackHttpChannel, AFailedReplacementCountsTheRequestAsSent) {
  KeepAliveServer server({{1, true}});
  HttpChannel channel(server.url());
  EXPECT_EQ(channel.request("POST", "/rpc", {}, "{}", 5.0).body, "{\"n\": 1}");
  try {
    channel.request("POST", "/rpc", {}, "{}", 5.0);
    FAIL() << "a reply came";
  } catch (const HttpTransportError& e) {
    EXPECT_TRUE(e.request_sent()) << e.what() << ": the first send may have reached a peer that died";
  }
}

}  // namespace
}  // namespace velk
