// Connections whose request head is still arriving. The accepting loop
// polls them itself, so a socket that connects and sends nothing costs a
// descriptor, never a handler thread: it is closed once it has not sent its
// whole head within kHeadReadTimeoutSec of the accept, or sooner, oldest
// first, when kMaxWaitingHeads others wait. A client that sends its request
// at once is therefore read however many idle sockets are open. A connection
// kept open after a reply waits here too, up to kKeptIdleSec for its next
// request.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "daemon/loopback_http.h"

namespace velk {

constexpr size_t kMaxWaitingHeads = 512;

class HeadGate {
 public:
  // Takes a newly accepted connection, closing the oldest one whose head is
  // incomplete when the gate is full (or the newcomer, when none is).
  void admit(Fd fd);
  // Takes back a connection kept open after a reply, with what it has sent
  // beyond that request. It joins the others at the next watch(), so that a
  // poll's entries and the connections they stand for stay in step.
  void keep(Fd fd, std::string received);
  // Appends one entry per connection whose head is incomplete.
  void watch(std::vector<pollfd>& fds);
  // Milliseconds until the first head deadline; 0 when a head is in and
  // waits for a handler, -1 when nothing waits.
  int wait_ms() const;
  // After a poll of what watch() appended from fds[first]: reads what has
  // arrived, closes the connections that ended or overran their deadline,
  // and hands over at most `room` of those whose head is in, oldest first.
  std::vector<HttpConnection> collect(const std::vector<pollfd>& fds, size_t first, size_t room);
  // Hands over every connection, for handlers that finish reading the head
  // within what is left of its deadline; kept connections that have sent
  // nothing since their last reply are closed instead.
  std::vector<HttpConnection> release_all();
  // Closes the oldest connection whose head is incomplete; false when none.
  bool drop_oldest();

 private:
  struct Waiting {
    Fd fd;
    std::string received;
    double accepted_at;  // for a kept connection: when its head came in
    double deadline;     // for the whole head
    bool kept = false;
    bool whole = false;  // the head is in; only a handler is awaited
  };
  static bool take_input(Waiting& w);
  void add(Waiting w);
  void take_kept();

  std::vector<Waiting> waiting_;  // in order of admission
  std::vector<Waiting> kept_;     // given back since the last watch()
};

}  // namespace velk
