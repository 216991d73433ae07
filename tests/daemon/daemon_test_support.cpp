#include "daemon/daemon_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

namespace velk::testing_support {

Fd connect_loopback(int port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd invalid, so callers check valid().
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
  return fd;
}

std::string raw_exchange(int port, const std::string& bytes) {
  Fd fd = connect_loopback(port);
  // An unreachable port and an empty reply both give "".
  if (!fd.valid()) return "";
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A failed send stops sending but still reads any answer.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  double deadline = monotonic_seconds() + 10;
  char buf[4096];
  while (monotonic_seconds() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    // The short timeout keeps the deadline checked while the peer is silent.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace velk::testing_support

namespace velk::testing_support {

ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = listen_loopback(&port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor's join waits.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      HttpConnection conn{Fd(fd)};
      HttpRequest req;
      try {
        if (!conn.read_head(&req)) continue;
        const std::string* len = req.header("Content-Length");
        // Without Content-Length the body is empty. A non-numeric length throws and the request
        // gets no reply.
        std::string body = conn.read_body(len ? std::stoul(*len) : 0);
        {
          std::lock_guard lk(mutex_);
          // Counted before the handler runs, so dropped replies count too.
          ++seen_[req.target];
        }
        Reply r = handler_(req, body);
        if (!r.drop) conn.write_reply(r.code, "application/json", r.body);
      } catch (const std::exception&) {
      }
    }
  });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
}

size_t ScriptedServer::requests(const std::string& target) {
  std::lock_guard lk(mutex_);
  // An unseen target is inserted with zero, so it reports 0.
  return seen_[target];
}

}  // namespace velk::testing_support
