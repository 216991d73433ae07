// A small HTTP/1.0 layer for the daemon's loopback RPC: one request per
// connection, unless the client asks to keep it ("Connection: keep-alive")
// and the server agrees in its reply. The daemon needs control that a
// general server does not give (the request target compared as sent, the
// token checked before any body is read, the body length judged by the
// handler), and the client must tell a request that never left from one
// whose reply was lost.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/spin_wait.h"

namespace velk {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 256u * 1024 * 1024;
constexpr double kHeadReadTimeoutSec = 5.0;      // request line and headers, from the accept
constexpr double kRequestReadTimeoutSec = 30.0;  // whole request, head and body
constexpr double kReplyWriteTimeoutSec = 30.0;   // whole reply
constexpr double kKeptIdleSec = 60.0;            // a kept connection's wait for its next request

using Headers = std::vector<std::pair<std::string, std::string>>;

// Now on the monotonic clock, in seconds.
double monotonic_seconds();

// A listening TCP socket on 127.0.0.1 with a port the system chose.
Fd listen_loopback(int* port);

struct HttpRequest {
  std::string request_line;  // as received, without its line end
  std::string method;
  std::string target;        // the request target exactly as sent
  Headers headers;
  // The first occurrence of a header, its name matched without case.
  const std::string* header(std::string_view name) const;
  // Whether the client asked to keep the connection for further requests.
  bool asks_keep_alive() const;
};

// Whether `received`, the first bytes of a connection, settles what
// read_head makes of them: a whole head up to its blank line, or more bytes
// than a head may have.
bool head_received(std::string_view received);

// The server side of one accepted connection; `received` holds what was
// read from it already, `accepted_at` (monotonic) starts its deadlines.
class HttpConnection {
 public:
  explicit HttpConnection(Fd fd, std::string received = {}, double accepted_at = monotonic_seconds());
  ~HttpConnection();  // waits briefly for the client to finish, then closes
  HttpConnection(HttpConnection&&) = default;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  // Reads the request line and headers. False when the client sent nothing
  // usable within kHeadReadTimeoutSec of the accept (the connection should
  // then be dropped); throws std::runtime_error with a reason for a request
  // that cannot be parsed.
  bool read_head(HttpRequest* request);
  // Reads exactly n body bytes; throws std::runtime_error on a short read,
  // a time-out or an n beyond kMaxBodyBytes.
  std::string read_body(size_t n);
  // Writes a whole reply; false when the client is gone or too slow.
  bool write_reply(int code, std::string_view content_type, std::string_view body);
  // From now on the replies tell the client that the connection stays
  // open; once replied, the caller awaits the next request or release()s it.
  void keep_open() { keep_open_ = true; }
  bool kept_open() const { return keep_open_; }
  // How long the wait for the next request should spin (spin_after): the
  // window when this request came within it of the reply before.
  std::chrono::microseconds next_spin(std::chrono::microseconds window) const {
    return spin_after(replied_before_, arrived_, window);
  }
  // Waits up to wait_sec for the next request on a kept connection, or
  // until stop_fd is readable, polling without sleep for the first `spin`.
  // True when input (or the client's close) has arrived: the next
  // request's deadlines then start.
  bool await_next(double wait_sec, int stop_fd, std::chrono::microseconds spin = {});
  // Hands over the connection and the bytes received beyond the request.
  Fd release(std::string* unread);

 private:
  bool fill(double deadline);

  Fd fd_;
  std::string buffer_;  // bytes received and not yet taken
  double head_deadline_;
  double read_deadline_;
  bool keep_open_ = false;
  // When the last reply was sent, and for the request being served, the
  // reply before it and its arrival (the first request has no reply before).
  std::chrono::steady_clock::time_point replied_at_ = std::chrono::steady_clock::time_point::min();
  std::chrono::steady_clock::time_point replied_before_ = std::chrono::steady_clock::time_point::min();
  std::chrono::steady_clock::time_point arrived_;
};

// A failure to exchange a request with the peer. request_sent tells whether
// the whole request had left this process before the failure: when it had
// not, the peer cannot have acted on it.
class HttpTransportError : public std::runtime_error {
 public:
  HttpTransportError(const std::string& what, bool request_sent)
      : std::runtime_error(what), request_sent_(request_sent) {}
  bool request_sent() const { return request_sent_; }

 private:
  bool request_sent_;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request to base_url + path ("http://<IPv4>:<port>" and an optional
// path prefix) on a new connection. timeout_sec bounds the whole exchange:
// the connect, the sending and the reading of the whole reply. Throws
// HttpTransportError.
HttpReply http_request(const std::string& base_url, const std::string& method,
                       const std::string& path, const Headers& headers, std::string_view body,
                       double timeout_sec);

// Requests to one base url, each on a connection of its own at a time,
// kept open between requests where the peer agrees: a call then costs no
// connect and no accept. A peer that does not agree is served as by
// http_request.
class HttpChannel {
 public:
  explicit HttpChannel(std::string base_url, std::chrono::microseconds spin_for = kSpinFor)
      : base_url_(std::move(base_url)), spin_for_(spin_for) {}
  // As http_request. A kept connection that fails before any byte of the
  // reply arrives (the peer closed it while it was idle) is replaced once by
  // a new one; if that fails too, the error counts the request as sent,
  // since the first one may have reached a peer that then died.
  // While the caller streams requests (this one sent within spin_for of
  // the reply before), the wait for its reply on a kept connection polls
  // without sleeping for up to spin_for first.
  HttpReply request(const std::string& method, const std::string& path, const Headers& headers,
                    std::string_view body, double timeout_sec);
  // How many waits for a reply began with a spin (for tests).
  uint64_t spins() const { return spins_.load(std::memory_order_relaxed); }

 private:
  // An idle kept connection that the peer has not closed; invalid when none.
  Fd take_idle();
  void put_idle(Fd fd);

  const std::string base_url_;
  const std::chrono::microseconds spin_for_;
  SharedMoment last_reply_;  // when the latest reply arrived
  std::atomic<uint64_t> spins_{0};
  std::mutex mutex_;
  std::vector<Fd> idle_;  // guarded by mutex_
};

// The reason phrase of a status line, "Unknown" for a code not listed.
const char* http_reason_phrase(int code);

}  // namespace velk
