#include "daemon/head_gate.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace velk {

void HeadGate::add(Waiting w) {
  if (waiting_.size() >= kMaxWaitingHeads && !drop_oldest()) return;  // w's connection closes here
  waiting_.push_back(std::move(w));
}

void HeadGate::admit(Fd fd) {
  const double now = monotonic_seconds();
  add({std::move(fd), {}, now, now + kHeadReadTimeoutSec});
}

void HeadGate::keep(Fd fd, std::string received) {
  const double now = monotonic_seconds();
  Waiting w{std::move(fd), std::move(received), now, now + kKeptIdleSec, true};
  w.whole = head_received(w.received);
  kept_.push_back(std::move(w));
}

void HeadGate::take_kept() {
  for (Waiting& w : kept_) add(std::move(w));
  kept_.clear();
}

bool HeadGate::drop_oldest() {
  auto oldest = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return !w.whole; });
  if (oldest == waiting_.end()) return false;
  waiting_.erase(oldest);
  return true;
}

void HeadGate::watch(std::vector<pollfd>& fds) {
  take_kept();
  for (const Waiting& w : waiting_) {
    if (!w.whole) fds.push_back({w.fd.get(), POLLIN, 0});
  }
}

int HeadGate::wait_ms() const {
  if (std::any_of(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.whole; })) return 0;
  double first = INFINITY;
  for (const Waiting& w : waiting_) first = std::min(first, w.deadline);
  if (first == INFINITY) return -1;
  double left = first - monotonic_seconds();
  return left > 0 ? static_cast<int>(std::ceil(left * 1000)) : 0;
}

// Reads all that has arrived. False when the connection is to be closed:
// it ended or failed before its head was in.
bool HeadGate::take_input(Waiting& w) {
  char chunk[16384];
  while (!head_received(w.received)) {
    ssize_t n = recv(w.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      w.received.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  w.whole = true;
  if (w.kept) w.accepted_at = monotonic_seconds();  // the request's deadlines start now
  return true;
}

std::vector<HttpConnection> HeadGate::collect(const std::vector<pollfd>& fds, size_t first, size_t room) {
  const double now = monotonic_seconds();
  std::vector<HttpConnection> ready;
  std::vector<Waiting> kept;
  size_t at = first;
  for (Waiting& w : waiting_) {
    if (!w.whole) {
      // What arrived counts before the deadline does, so a head that came
      // in while this loop was held up is still served.
      if (fds[at++].revents != 0 && !take_input(w)) continue;
      if (!w.whole && now > w.deadline) continue;
    }
    if (w.whole && ready.size() < room) {
      ready.emplace_back(std::move(w.fd), std::move(w.received), w.accepted_at);
    } else {
      kept.push_back(std::move(w));
    }
  }
  waiting_ = std::move(kept);
  return ready;
}

std::vector<HttpConnection> HeadGate::release_all() {
  take_kept();
  std::vector<HttpConnection> all;
  for (Waiting& w : waiting_) {
    if (w.kept && w.received.empty()) continue;  // no request under way: closed here
    all.emplace_back(std::move(w.fd), std::move(w.received), w.accepted_at);
  }
  waiting_.clear();
  return all;
}

}  // namespace velk
