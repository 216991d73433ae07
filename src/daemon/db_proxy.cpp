/*
 * Turns each engine call into a JSON POST to the daemon's /rpc endpoint. When a daemon is lost or
 * retiring, it runs a new rendezvous under data_dir_ and tries again. The current Daemon (url,
 * token, version and a shared HttpChannel) sits in daemon_ under mutex_. call() takes one copy of
 * it, so a rendezvous can replace daemon_ without disturbing a call already under way. post()
 * makes one exchange and maps transport, status and encoding failures to distinct exceptions,
 * which call() sorts into a resend or a rethrow.
 */
#include "daemon/db_proxy.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"
#include "daemon/daemon_paths.h"
#include "daemon/daemon_server.h"
#include "daemon/daemon_token.h"
#include "daemon/loopback_http.h"
#include "daemon/rendezvous.h"
#include "daemon/rpc_errors.h"

namespace velk {

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Both the stored url and the channel's base are stripped the same way, so they agree on every
// request path built from them.
DbProxy::DbProxy(const std::string& url, std::string token, std::optional<std::string> data_dir,
                 std::string version)
    : daemon_{strip_trailing_slashes(url), std::move(token), std::move(version),
              std::make_shared<HttpChannel>(strip_trailing_slashes(url))},
      data_dir_(std::move(data_dir)) {}

// Returns a copy under the lock; its shared_ptr keeps the channel alive for the call even after
// find_again replaces daemon_.
DbProxy::Daemon DbProxy::daemon() const {
  std::lock_guard lk(mutex_);
  return daemon_;
}

std::string DbProxy::url() const { return daemon().url; }

std::string DbProxy::token() const { return daemon().token; }

// HttpTransportError becomes RpcTransportError and keeps whether the request was sent, which
// call() needs to judge whether a resend could run the call twice. Any non-2xx status becomes
// HttpStatusError with the body.
Value DbProxy::post(const Daemon& to, const std::string& body, const std::string& request_id) {
  HttpReply reply;
  try {
    reply = to.channel->request("POST", "/rpc",
                                {{"Content-Type", "application/json"},
                                 {"X-Daemon-Token", to.token},
                                 {kRequestIdHeader, request_id}},
                                body, kRpcTimeoutSec);
  } catch (const HttpTransportError& e) {
    throw RpcTransportError(e.what(), e.request_sent());
  }
  if (reply.status < 200 || reply.status >= 300) throw HttpStatusError(reply.status, reply.body);
  // A body that is not valid UTF-8 is refused before parse_json sees it.
  if (!is_valid_utf8(reply.body)) throw Error("UnicodeDecodeError", "daemon reply is not valid UTF-8");
  return parse_json(reply.body);
}

// Only reached with data_dir_ set, since call() checks first. url and token are read from the
// record as text; version falls back to "unknown" when it is missing or not text.
std::optional<DbProxy::Daemon> DbProxy::find_again(bool needs_request_ids) {
  Object info = ensure_daemon_record(*data_dir_);
  const Value* version = info.find("version");
  const std::string url = strip_trailing_slashes(info.find("url")->as_str());
  Daemon found{url, info.find("token")->as_str(), version && version->is_str() ? version->as_str() : "unknown",
               std::make_shared<HttpChannel>(url)};
  {
    std::lock_guard lk(mutex_);
    // daemon_ is replaced even when this returns none, so later calls go to the daemon just found.
    daemon_ = found;
  }
  // A daemon that does not keep replies under request ids cannot take a resend after a lost reply,
  // so none is returned here.
  if (needs_request_ids && !understands_request_ids(Value(found.version))) return std::nullopt;
  return found;
}

Value DbProxy::call(const std::string& op, const List& args, const Object& kwargs) {
  // Refused before any body is built or sent.
  if (!op.empty() && op[0] == '_') throw AttributeError(op);
  std::string body = to_json(Value(Object{{"method", op}, {"args", args}, {"kwargs", kwargs}}));
  // The same id goes with the first send and any resend, so a daemon that keeps replies by id can
  // recognise the repeat.
  const std::string request_id = make_token();
  Daemon first = daemon();
  Value reply;
  try {
    reply = post(first, body, request_id);
  } catch (const RpcTransportError& e) {
    // A lost reply may belong to a call that already ran: only a daemon
    // that kept it under its id may be asked again.
    bool lost_reply = e.request_sent();
    // Rethrows when no rendezvous is possible, or when the reply was lost and the first daemon
    // could not have kept it under its id.
    if (!data_dir_ || (lost_reply && !understands_request_ids(Value(first.version)))) throw;
    std::optional<Daemon> next = find_again(lost_reply);
    if (!next) throw;
    reply = post(*next, body, request_id);
  } catch (const HttpStatusError& e) {
    if (!data_dir_ || e.status() != kShuttingDownStatus) throw;
    // Its successor cannot open the store before it has let go of it.
    wait_while_healthy(Object{{"url", first.url}, {"token", first.token}}, kExitGraceSec);
    // find_again(false) always returns a value, because only the request-id check yields none.
    reply = post(*find_again(false), body, request_id);
  }
  if (!reply.is_object()) throw ValueError("daemon reply is not a JSON object");
  const Value* ok = reply.get("ok");
  // A truthy "ok" returns the result, moved out of the local reply, or a null Value when the reply
  // has none.
  if (ok && ok->truthy()) {
    Value* result = reply.as_object().find("result");
    return result ? std::move(*result) : Value();
  }
  // Anything else, including a missing "ok", is rebuilt from the reply object into an engine
  // exception and thrown.
  throw rebuild_exception(reply.as_object());
}

}  // namespace velk
