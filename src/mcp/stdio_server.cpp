// The reading loop of the stdio host. Requests that may take long run on the
// worker pool; everything else is answered on the reading thread at once, so
// ping and cancellation work while a tool runs.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "mcp/jsonrpc.h"
#include "mcp/line_reader.h"
#include "mcp/message_writer.h"
#include "mcp/server.h"
#include "mcp/tool_host.h"
#include "mcp/worker_pool.h"

namespace velk::mcp {
namespace {

// A request handed to the pool. A cancelled one is skipped if it has not
// started, and its reply is dropped if it has.
struct Pending {
  Value id;
  bool cancelled = false;
};

// Everything a call on a worker thread touches. Workers hold it by shared
// pointer, so it outlives serve_stdio if a call is still running at exit.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const ServerHooks& hooks, int out_fd) : host_(hooks), writer_(out_fd) {}

  void on_line(const std::string& line, WorkerPool& pool);
  void send(std::string text) { writer_.send(std::move(text)); }

 private:
  void on_request(Message& m, WorkerPool& pool);
  void cancel(const Value& params);
  std::string answer(const Message& m);
  void finish(const std::shared_ptr<Pending>& p, std::string reply);
  bool take_if_cancelled(const std::shared_ptr<Pending>& p);

  ToolHost host_;
  MessageWriter writer_;
  std::mutex pending_mutex_;
  std::vector<std::shared_ptr<Pending>> pending_;
};

bool runs_on_pool(const std::string& method) { return method == "tools/call" || method == "resources/read"; }

void Session::on_line(const std::string& line, WorkerPool& pool) {
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  Message m = read_message(line);
  switch (m.kind) {
    case Message::Kind::Invalid:
      send(error_reply(m.id, m.error));
      break;
    case Message::Kind::Response:
      break;
    case Message::Kind::Notification:
      if (m.method == "notifications/cancelled") cancel(m.params);
      break;
    case Message::Kind::Request:
      on_request(m, pool);
      break;
  }
}

void Session::on_request(Message& m, WorkerPool& pool) {
  if (!runs_on_pool(m.method)) {
    send(answer(m));
    return;
  }
  // Load here, on the reading thread, so the module is loaded by one thread
  // and before any call can run.
  try {
    host_.ensure_loaded();
  } catch (const RpcError& e) {
    send(error_reply(m.id, e));
    return;
  }
  auto p = std::make_shared<Pending>();
  p->id = m.id;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_.push_back(p);
  }
  pool.submit([self = shared_from_this(), p, m = std::move(m)] {
    if (self->take_if_cancelled(p)) return;
    self->finish(p, self->answer(m));
  });
}

std::string Session::answer(const Message& m) {
  try {
    return result_reply_json(m.id, host_.handle(m.method, m.params));
  } catch (const RpcError& e) {
    return error_reply(m.id, e);
  } catch (const std::exception& e) {
    return error_reply(m.id, RpcError{kInternalError, std::string("Internal error: ") + e.what(), std::nullopt});
  } catch (...) {
    return error_reply(m.id, RpcError{kInternalError, "Internal error", std::nullopt});
  }
}

void Session::cancel(const Value& params) {
  const Value* id = params.get("requestId");
  if (!id) return;
  std::lock_guard<std::mutex> lock(pending_mutex_);
  for (auto& p : pending_)
    if (p->id == *id) p->cancelled = true;
}

bool Session::take_if_cancelled(const std::shared_ptr<Pending>& p) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  if (!p->cancelled) return false;
  std::erase(pending_, p);
  return true;
}

void Session::finish(const std::shared_ptr<Pending>& p, std::string reply) {
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    std::erase(pending_, p);
    if (p->cancelled) return;
  }
  send(std::move(reply));
}

}  // namespace

Drain serve_stdio(const ServerHooks& hooks, int in_fd, int out_fd, const ServeOptions& options) {
  // A client that goes away must not kill us with SIGPIPE mid-call; the
  // failed write is noticed and later replies are dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  auto session = std::make_shared<Session>(hooks, out_fd);
  WorkerPool pool(options.workers);
  LineReader reader(in_fd, options.max_line_bytes, options.stop_fd);
  std::string line;
  for (;;) {
    LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::End || status == LineReader::Status::Stopped) break;
    if (status == LineReader::Status::TooLong) {
      session->send(error_reply(nullptr, RpcError{kInvalidRequest, "Invalid Request: message too large",
                                                  std::nullopt}));
      continue;
    }
    session->on_line(line, pool);
  }
  if (options.on_input_end) options.on_input_end();
  if (pool.wait_idle(options.drain_limit)) return Drain::Complete;
  std::fprintf(stderr, "[velk-mcp-server] input ended; calls still running after %lld ms\n",
               static_cast<long long>(options.drain_limit.count()));
  return Drain::TimedOut;
}

}  // namespace velk::mcp
