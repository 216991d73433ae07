/*
 * A small HTTP/1.1 client and server over IPv4 loopback, carrying the daemon's RPC. On the client
 * side, http_request opens one connection per request, while HttpChannel keeps up to eight idle
 * keep-alive connections and opens a new one when a kept one fails before any answer. Both build
 * the text with request_text and run exchange(), which sends, then reads a reply framed by
 * Content-Length, all under one deadline. On the server side, HttpConnection parses a head and
 * then a body from a buffer filled under its own head and read deadlines. It writes HTTP/1.0
 * replies, and await_next waits for a further request on the same socket. Transport errors carry
 * whether the request may have reached the peer.
 */
#include "daemon/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace velk {

namespace {

// Checked while splitting a request head, so a head of many short lines is refused even below the
// byte limit.
constexpr size_t kMaxHeaderLines = 100;
// A reply larger than 1 GiB ends the exchange as a transport error.
constexpr size_t kMaxReplyBytes = 1024u * 1024 * 1024;
constexpr double kLingerSec = 1.0;  // to let the peer read a reply before our close
// Connections returned beyond this count are dropped, and their Fd closes.
constexpr size_t kMaxIdleConnections = 8;  // kept by one channel

// Waits until fd is ready for `events` or the deadline passes.
// Returns true when ready (errors and hang-ups count as ready).
bool wait_until(int fd, short events, double deadline) {
  while (true) {
    double left = deadline - monotonic_seconds();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The +1 keeps poll from waking just before the deadline and looping without waiting: 0.0004 s
    // left becomes a 1 ms wait.
    int rc = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (rc > 0) return true;
    if (rc == 0) continue;  // the loop re-checks the deadline
    // Any poll failure other than EINTR reports ready, so the caller's own recv or send brings out
    // the error.
    if (errno != EINTR) return true;
  }
}

// Folds ASCII letters only; header names and values are compared after this.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only spaces and tabs, the whitespace HTTP allows around header values.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Sends all of data by the deadline. Returns an empty text on success,
// else the reason.
std::string send_all(int fd, std::string_view data, double deadline) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; MSG_DONTWAIT lets the deadline be
    // kept by polling between sends.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until(fd, POLLOUT, deadline)) return "timed out";
      continue;
    }
    // A send of zero bytes is taken as a closed connection.
    return n < 0 ? std::strerror(errno) : "connection closed";
  }
  return "";
}

struct ParsedUrl {
  std::string host;
  int port = 80;
  std::string prefix;
};

bool parse_url(const std::string& url, ParsedUrl* out) {
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out->prefix = slash == std::string::npos ? "" : rest.substr(slash);
  size_t colon = authority.rfind(':');
  out->host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    out->port = std::stoi(port);
    if (out->port < 1 || out->port > 65535) return false;
  }
  in_addr addr{};
  return inet_pton(AF_INET, out->host.c_str(), &addr) == 1;
}

Fd connect_to(const ParsedUrl& url, double deadline) {
  // Non-blocking, so the connect can be bounded by the deadline through wait_until.
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) throw HttpTransportError(std::strerror(errno), false);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(url.port));
  inet_pton(AF_INET, url.host.c_str(), &sa.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Every failure in this function happens before the request is written, so each one is
    // reported as not sent.
    if (errno != EINPROGRESS) throw HttpTransportError(std::strerror(errno), false);
    if (!wait_until(fd.get(), POLLOUT, deadline)) {
      throw HttpTransportError("connect timed out", false);
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket becomes writable, SO_ERROR holds the outcome of the connect.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) throw HttpTransportError(std::strerror(err), false);
  }
  int one = 1;
  // Disables Nagle's delay for the small request and reply writes.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads the whole reply after the request left, by the deadline: a peer
// that sends a byte now and then cannot hold the caller past it. Every
// failure is one that came after sending. *reusable tells that the peer
// keeps the connection and sent nothing beyond the reply; *unanswered, on a
// failure, that the peer closed or reset it before any byte of a reply.
HttpReply read_reply(int fd, double deadline, std::chrono::microseconds spin, bool* reusable, bool* unanswered) {
  std::string data;
  char chunk[65536];
  size_t head_end = std::string::npos;
  size_t body_start = 0;
  long long content_length = -1;
  bool keep_alive = false;
  HttpReply reply;
  while (true) {
    // Done once the head is in and the body holds Content-Length bytes; without Content-Length the
    // reply runs to the end of the connection.
    if (head_end != std::string::npos && content_length >= 0 &&
        data.size() - body_start >= static_cast<size_t>(content_length)) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // The spin budget is used only on the first wait, because std::exchange zeroes it; after that
    // plain poll waits until the deadline.
    if (!spin_poll(&p, 1, std::exchange(spin, spin.zero())) && !wait_until(fd, POLLIN, deadline)) {
      throw HttpTransportError("timed out", true);
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      *unanswered = data.empty();
      throw HttpTransportError(std::strerror(errno), true);
    }
    // The peer closed; whatever has arrived is judged after the loop.
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() > kMaxReplyBytes) throw HttpTransportError("reply too large", true);
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (data.size() > kMaxHeaderBytes) throw HttpTransportError("reply head too large", true);
        continue;
      }
      body_start = head_end + 4;
      std::string head = data.substr(0, head_end);
      size_t line_end = head.find("\r\n");
      std::string status_line = head.substr(0, line_end);
      // At least 12 characters guarantee the three status digits at offset 9: "HTTP/1.1 200 OK"
      // gives 200.
      if (status_line.compare(0, 5, "HTTP/") != 0 || status_line.size() < 12) {
        throw HttpTransportError("bad status line", true);
      }
      reply.status = std::atoi(status_line.substr(9, 3).c_str());
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = lower(trim(line.substr(0, colon)));
          // The first Content-Length wins; later duplicates are ignored.
          if (name == "content-length" && content_length < 0) {
            content_length = std::atoll(trim(line.substr(colon + 1)).c_str());
          } else if (name == "connection") {
            // The last Connection header decides; any value other than keep-alive leaves the
            // connection not reusable.
            keep_alive = lower(trim(line.substr(colon + 1))) == "keep-alive";
          }
        }
        // Lines without a colon are skipped.
        pos = e + 2;
      }
    }
  }
  // The connection ended before the blank line that closes the head.
  if (head_end == std::string::npos) {
    *unanswered = data.empty();
    throw HttpTransportError(data.empty() ? "remote end closed connection without response"
                                          : "incomplete reply",
                             true);
  }
  reply.body = data.substr(body_start);
  // A body shorter than Content-Length fails. Reuse needs keep-alive and exactly that many bytes,
  // because extra bytes mean the connection is out of step. Extra bytes are cut off, and a reply
  // without Content-Length is never reusable.
  if (content_length >= 0) {
    if (reply.body.size() < static_cast<size_t>(content_length)) {
      throw HttpTransportError("incomplete reply body", true);
    }
    *reusable = keep_alive && reply.body.size() == static_cast<size_t>(content_length);
    reply.body.resize(static_cast<size_t>(content_length));
  }
  return reply;
}

std::string request_text(const std::string& method, const ParsedUrl& url, const std::string& path,
                         const Headers& headers, std::string_view body, bool keep_alive) {
  std::string out = method + " " + url.prefix + path + " HTTP/1.1\r\nHost: " + url.host + ":" +
                    std::to_string(url.port) + "\r\nConnection: " + (keep_alive ? "keep-alive" : "close") +
                    "\r\n";
  // POST always carries Content-Length, even for an empty body, so the server knows where the body
  // ends.
  if (method == "POST" || !body.empty()) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

// Sends a whole request on fd and reads its reply; the flags as for read_reply,
// a failed send counting as unanswered.
HttpReply exchange(int fd, const std::string& request, double deadline, bool* reusable, bool* unanswered,
                   std::chrono::microseconds spin = {}) {
  *reusable = *unanswered = false;
  // A failed send is reported as not sent and unanswered.
  std::string failure = send_all(fd, request, deadline);
  if (!failure.empty()) {
    *unanswered = true;
    throw HttpTransportError(failure, false);
  }
  return read_reply(fd, deadline, spin, reusable, unanswered);
}

ParsedUrl parsed_url(const std::string& base_url) {
  ParsedUrl url;
  // Raised before any connection exists, so it is reported as not sent.
  if (!parse_url(base_url, &url)) throw HttpTransportError("unsupported url: " + base_url, false);
  return url;
}

}  // namespace

// Codes not listed get "Unknown" and are still sent with their number.
const char* http_reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Uses the steady clock, so deadlines are not moved by changes to the wall clock.
double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Fd listen_loopback(int* port) {
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, which getsockname reads back into *port.
  sa.sin_port = 0;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd.get(), 128) != 0) {
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Case-insensitive linear search; the first matching header wins.
const std::string* HttpRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return &v;
  }
  return nullptr;
}

// Only a value of exactly "keep-alive", compared without regard to case, counts; a list such as
// "keep-alive, upgrade" does not.
bool HttpRequest::asks_keep_alive() const {
  const std::string* connection = header("Connection");
  return connection && lower(*connection) == "keep-alive";
}

namespace {

// The length of the head at the start of `data`, through the line end of
// its blank line (a head with no lines when the first line is blank);
// npos while that line has not arrived.
size_t head_length(std::string_view data) {
  size_t pos = 0, nl;
  while ((nl = data.find('\n', pos)) != std::string_view::npos) {
    // A line ending in \n or \r\n with nothing before it ends the head. Example: "GET /
    // HTTP/1.1\r\nHost: x\r\n\r\n" ends after its last \n.
    if (nl == pos || (nl == pos + 1 && data[pos] == '\r')) return nl + 1;
    pos = nl + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool head_received(std::string_view received) {
  // A buffer past kMaxHeaderBytes also counts as received, so a handler gets to reject it instead
  // of waiting.
  return head_length(received) != std::string_view::npos || received.size() > kMaxHeaderBytes;
}

// Both deadlines count from accepted_at, so time spent waiting in the gate uses them up.
HttpConnection::HttpConnection(Fd fd, std::string received, double accepted_at)
    : fd_(std::move(fd)),
      buffer_(std::move(received)),
      head_deadline_(accepted_at + kHeadReadTimeoutSec),
      read_deadline_(accepted_at + kRequestReadTimeoutSec) {}

// Returns true after one chunk arrives, and false on close, error or deadline.
bool HttpConnection::fill(double deadline) {
  char chunk[65536];
  // A request's bytes are mostly there already (the connection was found
  // readable): read first, and wait only when none have come.
  while (monotonic_seconds() < deadline) {
    ssize_t n = recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // errno is read only when n < 0; a closed peer (n == 0) ends the loop first.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (!wait_until(fd_.get(), POLLIN, deadline)) return false;
  }
  return false;
}

bool HttpConnection::read_head(HttpRequest* request) {
  size_t end;
  while ((end = head_length(buffer_)) == std::string::npos) {
    if (buffer_.size() > kMaxHeaderBytes) throw std::runtime_error("request head too large");
    if (!fill(head_deadline_)) return false;
  }
  // A head whose blank line falls beyond the limit is refused, even though it has fully arrived.
  if (end > kMaxHeaderBytes) throw std::runtime_error("request head too large");
  std::vector<std::string> lines;
  // Splits lines up to, but not including, the blank line, whose \n sits at end - 1.
  for (size_t pos = 0, nl; (nl = buffer_.find('\n', pos)) < end - 1; pos = nl + 1) {
    std::string line = buffer_.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (lines.size() > kMaxHeaderLines) throw std::runtime_error("too many headers");
    lines.push_back(std::move(line));
  }
  // Removes the head and leaves any body or pipelined bytes in buffer_ for read_body.
  buffer_.erase(0, end);
  // A head made only of a blank line reads as no request.
  if (lines.empty()) return false;

  request->request_line = lines[0];
  std::vector<std::string> words;
  // Splits on runs of spaces and tabs, skipping empty pieces; exactly three words are required.
  for (size_t i = 0; i < lines[0].size();) {
    size_t j = lines[0].find_first_of(" \t", i);
    if (j == std::string::npos) j = lines[0].size();
    if (j > i) words.push_back(lines[0].substr(i, j - i));
    i = j + 1;
  }
  if (words.size() != 3 || words[2].compare(0, 5, "HTTP/") != 0) {
    throw std::runtime_error("bad request line");
  }
  request->method = words[0];
  request->target = words[1];
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A line starting with whitespace continues the previous header and is joined with one space.
    if ((line[0] == ' ' || line[0] == '\t') && !request->headers.empty()) {
      request->headers.back().second += " " + trim(line);
      continue;
    }
    size_t colon = line.find(':');
    // Lines without a colon are ignored.
    if (colon == std::string::npos) continue;
    request->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return true;
}

std::string HttpConnection::read_body(size_t n) {
  // Checked before reading, so an oversized length is refused before any wait.
  if (n > kMaxBodyBytes) throw std::runtime_error("request body too large");
  while (buffer_.size() < n) {
    if (!fill(read_deadline_)) throw std::runtime_error("request body incomplete");
  }
  std::string body = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return body;
}

bool HttpConnection::write_reply(int code, std::string_view content_type, std::string_view body) {
  // HTTP/1.0 without a Connection header asks the client to close; keep_open_ adds Connection:
  // keep-alive so the client may reuse the socket.
  std::string out = "HTTP/1.0 " + std::to_string(code) + " " + http_reason_phrase(code) +
                    "\r\nServer: velk-daemon\r\nContent-Type: " + std::string(content_type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    (keep_open_ ? "Connection: keep-alive\r\n\r\n" : "\r\n");
  out.append(body);
  const bool sent = send_all(fd_.get(), out, monotonic_seconds() + kReplyWriteTimeoutSec).empty();
  // Stamped whether or not the send succeeded.
  replied_at_ = std::chrono::steady_clock::now();
  return sent;
}

bool HttpConnection::await_next(double wait_sec, int stop_fd, std::chrono::microseconds spin) {
  // Bytes already buffered from a pipelined request count as an arrival without polling.
  if (buffer_.empty()) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (!spin_poll(p, 2, spin)) {
      int rc;
      // On EINTR, poll is retried with the full wait again.
      while ((rc = poll(p, 2, static_cast<int>(wait_sec * 1000))) < 0 && errno == EINTR) {
      }
      if (rc <= 0) return false;
    }
    if (p[0].revents == 0) return false;  // a request already sent is still served
  }
  // Starts a fresh request: the timing stamps and both deadlines count from now, and keep_open_ is
  // reset so the next reply is not kept open unless it is set again.
  replied_before_ = replied_at_;
  arrived_ = std::chrono::steady_clock::now();
  const double now = monotonic_seconds();
  head_deadline_ = now + kHeadReadTimeoutSec;
  read_deadline_ = now + kRequestReadTimeoutSec;
  keep_open_ = false;
  return true;
}

// The Fd leaves the object, so the destructor's lingering close is skipped.
Fd HttpConnection::release(std::string* unread) {
  *unread = std::move(buffer_);
  buffer_.clear();
  return std::move(fd_);
}

HttpConnection::~HttpConnection() {
  if (!fd_.valid()) return;
  // Closing with unread input would reset the connection and could destroy
  // the reply in flight; wait briefly for the client to finish instead.
  shutdown(fd_.get(), SHUT_WR);
  double deadline = monotonic_seconds() + kLingerSec;
  char chunk[4096];
  size_t drained = 0;
  // Drains for at most kLingerSec and kMaxHeaderBytes, then the Fd's own close runs.
  while (drained < kMaxHeaderBytes && wait_until(fd_.get(), POLLIN, deadline)) {
    ssize_t n = recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

// One connection per call, sent with Connection: close; the reuse flags are ignored.
HttpReply http_request(const std::string& base_url, const std::string& method,
                       const std::string& path, const Headers& headers, std::string_view body,
                       double timeout_sec) {
  const double deadline = monotonic_seconds() + timeout_sec;
  const ParsedUrl url = parsed_url(base_url);
  Fd fd = connect_to(url, deadline);
  bool reusable, unanswered;
  return exchange(fd.get(), request_text(method, url, path, headers, body, false), deadline, &reusable,
                  &unanswered);
}

HttpReply HttpChannel::request(const std::string& method, const std::string& path, const Headers& headers,
                               std::string_view body, double timeout_sec) {
  const double deadline = monotonic_seconds() + timeout_sec;
  const ParsedUrl url = parsed_url(base_url_);
  const std::string out = request_text(method, url, path, headers, body, true);
  bool reusable = false, unanswered = false, sent_before = false;
  if (Fd kept = take_idle(); kept.valid()) {
    try {
      // spin_after chooses a spin budget from the time since the last reply; the number of spins
      // is counted in spins_.
      const auto spin = spin_after(last_reply_.get(), std::chrono::steady_clock::now(), spin_for_);
      spins_ += spin > spin.zero();
      HttpReply reply = exchange(kept.get(), out, deadline, &reusable, &unanswered, spin);
      last_reply_.mark();
      if (reusable) put_idle(std::move(kept));
      return reply;
    } catch (const HttpTransportError& e) {
      // A fresh connection is tried only when the kept one failed without any answer; once a reply
      // has begun, the error is rethrown.
      if (!unanswered) throw;
      sent_before = e.request_sent();
    }
  }
  try {
    Fd fd = connect_to(url, deadline);
    HttpReply reply = exchange(fd.get(), out, deadline, &reusable, &unanswered);
    last_reply_.mark();
    if (reusable) put_idle(std::move(fd));
    return reply;
  } catch (const HttpTransportError& e) {
    // When the request may have reached the kept connection, a later failure that never sent is
    // still reported as sent, so callers do not treat the call as never delivered.
    if (sent_before && !e.request_sent()) throw HttpTransportError(e.what(), true);
    throw;
  }
}

Fd HttpChannel::take_idle() {
  std::lock_guard lk(mutex_);
  while (!idle_.empty()) {
    Fd fd = std::move(idle_.back());
    idle_.pop_back();
    // Readable while idle means closed by the peer (or out of step with it).
    pollfd p{fd.get(), POLLIN, 0};
    // poll returning 0 means the idle socket is quiet and usable; others are dropped and closed.
    if (poll(&p, 1, 0) == 0) return fd;
  }
  return Fd();
}

void HttpChannel::put_idle(Fd fd) {
  std::lock_guard lk(mutex_);
  // Past kMaxIdleConnections, the Fd is dropped here and closes.
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(fd));
}

}  // namespace velk
