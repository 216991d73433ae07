// The RPC: one engine operation per request, run under the call lock (a
// change at most once per request id); and "resume", which the daemon serves itself.
#include <optional>

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"
#include "daemon/daemon_log.h"
#include "daemon/daemon_server.h"
#include "daemon/read_operations.h"
#include "daemon/request_fields.h"
#include "daemon/resume_brief.h"
#include "daemon/resume_request.h"
#include "engine/engine_errors.h"

namespace velk {

namespace {

// Names that never cross the RPC: live handles, and what would end the
// engine under every other client.
bool refused_method(const std::string& method) {
  return method.empty() || method[0] == '_' || method == "drain" || method == "close";
}

const char* kUnproxyableSuffix =
    " returns a live handle and cannot cross the daemon RPC boundary; use VELK_MODE=embedded for "
    "session handles";

// Thrown where an engine call finds the call lock claimed by the graceful
// exit, or its commit refused because the store's files are gone: nothing
// has run, or nothing of it was kept, and the client may find a daemon
// again and resend.
struct ShuttingDown {
  std::string reason;
};

// What a kept reply is bound to: this call's operation and arguments.
CallKey call_key(const std::string& request_id, const std::string& method, const List& args,
                 const Object& kwargs) {
  return CallKey{request_id, method, to_json(Value(List{Value(args), Value(kwargs)}))};
}

Object error_payload(const std::string& message, const std::string& type) {
  return Object{{"ok", false}, {"error", message}, {"error_type", type}};
}

}  // namespace

void DaemonServer::do_rpc(HttpConnection& conn, const HttpRequest& req) {
  try {
    std::string body = conn.read_body(content_length(req));
    // The whole request is in, so the connection can carry the next one.
    if (req.asks_keep_alive()) conn.keep_open();
    if (!is_valid_utf8(body)) throw ValueError("request body is not valid UTF-8");
    Value request = parse_json(body);
    if (!request.is_object()) throw TypeError("request body must be a JSON object");
    const Value* m = request.get("method");
    if (m != nullptr && !m->is_str()) throw TypeError("method must be a string");
    std::string method = m ? m->as_str() : "";

    if (method == "resume") {
      reply(conn, req, 200, {{"ok", true}, {"result", run_resume(request)}});
      return;
    }
    if (method == "open_session") {
      reply(conn, req, 200, error_payload(method + kUnproxyableSuffix, "NotImplementedError"));
      return;
    }
    if (refused_method(method) || !engine_->has_operation(method)) {
      reply(conn, req, 400, {{"ok", false}, {"error", "no such method: " + method}});
      return;
    }
    const Value* args = request.get("args");
    const Value* kwargs = request.get("kwargs");
    if (args && !args->is_list()) throw TypeError("args must be an array");
    if (kwargs && !kwargs->is_object()) throw TypeError("kwargs must be an object");
    const List& a = args ? args->as_list() : List{};
    const Object& k = kwargs ? kwargs->as_object() : Object{};
    // A read keeps no reply: run again, it answers as it would have.
    const bool read = reads_only(method);
    std::optional<std::string> request_id = read ? std::nullopt : request_id_of(req);

    CallTurn turn(call_lock_);
    if (!turn.held()) throw ShuttingDown{};
    auto run = [&] { return engine_reply(method, a, k); };
    std::string text;
    try {
      text = request_id ? engine_->run_once(call_key(*request_id, method, a, k), run) : run();
    } catch (const Error& e) {
      if (e.name() == engine_error::kIdempotencyConflict) throw;  // a reused request id: nothing ran
      give_up_store(e.message());
      if (e.name() == engine_error::kStoreGone) throw ShuttingDown{e.message()};
      throw;
    } catch (const std::exception& e) {
      give_up_store(e.what());
      throw;
    }
    reply_text(conn, req, 200, text);
  } catch (const ShuttingDown& e) {
    std::string error = "daemon is shutting down";
    if (!e.reason.empty()) error += ": " + e.reason;
    reply(conn, req, kShuttingDownStatus, {{"ok", false}, {"error", error}});
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    reply(conn, req, 200, error_payload(e.what(), err ? err->name() : "RuntimeError"));
  }
}

// The store could not commit a call: it has closed itself, or its files are
// gone, and only a successor that opens it afresh can serve it. Calls that
// wait for the lock meanwhile are turned away unrun, for that successor.
void DaemonServer::give_up_store(const std::string& why) {
  log_daemon_line("cannot go on with the store: " + why + "; shutting down");
  call_lock_.turn_away();
  spawn_thread([this] { graceful_exit(); });
}

std::string DaemonServer::engine_reply(const std::string& method, const List& args,
                                       const Object& kwargs) {
  try {
    // The reply object's text, written around the result's without copying it.
    return "{\"ok\": true, \"result\": " + to_json(engine_->call(method, args, kwargs)) + "}";
  } catch (const Error& e) {
    if (e.name() == engine_error::kStoreGone) throw;  // the daemon's to handle, not the client's
    return to_json(Value(error_payload(e.what(), e.name())));
  } catch (const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    return to_json(Value(error_payload(e.what(), err ? err->name() : "RuntimeError")));
  }
}

Value DaemonServer::run_resume(const Value& request) {
  ResumeRequest r = resume_request(request);
  Value rows;
  {
    CallTurn turn(call_lock_);
    if (!turn.held()) throw ShuttingDown{};
    rows = engine_->call("query", {}, Object{{"tenant_id", r.tenant}, {"limit", r.max_items * 10}});
  }
  return build_resume_brief(rows, r.tenant, Value(r.max_items));
}

}  // namespace velk
