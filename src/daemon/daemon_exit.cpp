#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/daemon_server.h"
#include "daemon/endpoint_file.h"

namespace velk {

namespace {

// How long the graceful exit lets accepted connections finish: long enough
// for a turned-away RPC's reply and the connection's linger.
constexpr double kExitSettleSec = 2.0;

}  // namespace

void DaemonServer::graceful_exit() {
  std::call_once(exit_once_, [this] {
    // The file goes first, so that a client turned away below finds no
    // record of this daemon when it looks for one again.
    {
      std::lock_guard keep(endpoint_mutex_);
      exiting_ = true;
      try {
        remove_endpoint_if_owned(endpoint_path_, getpid(), token_);
      } catch (...) {
      }
    }
    call_lock_.claim_for_exit();
    try {
      if (engine_->has_operation("drain")) {
        engine_->call("drain", {}, {});
      } else if (engine_->has_operation("close")) {
        engine_->call("close", {}, {});
      }
    } catch (...) {
    }
    // The store is free for a successor. Connections made from now on are
    // refused, which a client can tell from a lost reply; those accepted or
    // queued meanwhile (the signal path accepts none during the drain) get
    // their answers, 503 for an RPC, before the process ends.
    stop();
    stop_listening();
    settle_connections();
    if (options_.terminate) {
      options_.terminate();
    } else {
      _exit(0);
    }
  });
}

void DaemonServer::stop_listening() {
  if (!listener_.valid()) return;
  std::vector<HttpConnection> waiting;
  {
    std::lock_guard lk(mutex_);
    waiting = heads_.release_all();
  }
  for (HttpConnection& conn : waiting) hand_off(std::move(conn));
  // At most a backlog's worth.
  int flags = fcntl(listener_.get(), F_GETFL);
  if (flags >= 0) fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK);
  for (size_t n = 0; n < options_.max_connections; ++n) {
    int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    hand_off(HttpConnection(Fd(fd)));
  }
  shutdown(listener_.get(), SHUT_RDWR);
}

void DaemonServer::settle_connections() {
  std::unique_lock lk(mutex_);
  auto limit = std::chrono::duration<double>(kExitSettleSec);
  cv_.wait_for(lk, limit, [this] { return connections_ == 0; });
}

}  // namespace velk
