#include "daemon/db_proxy.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/unicode.h"
#include "daemon/daemon_paths.h"
#include "daemon/loopback_http.h"
#include "daemon/rendezvous.h"
#include "daemon/rpc_errors.h"

namespace velk {

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

DbProxy::DbProxy(const std::string& url, std::string token, std::optional<std::string> data_dir)
    : url_(strip_trailing_slashes(url)), token_(std::move(token)), data_dir_(std::move(data_dir)) {}

std::pair<std::string, std::string> DbProxy::endpoint() const {
  std::lock_guard lk(mutex_);
  return {url_, token_};
}

std::string DbProxy::url() const { return endpoint().first; }

std::string DbProxy::token() const { return endpoint().second; }

Value DbProxy::post(const std::string& url, const std::string& token, const std::string& body) {
  HttpReply reply;
  try {
    reply = http_request(url, "POST", "/rpc",
                         {{"Content-Type", "application/json"}, {"X-Daemon-Token", token}}, body,
                         kRpcTimeoutSec);
  } catch (const HttpTransportError& e) {
    throw RpcTransportError(e.what(), e.request_sent());
  }
  if (reply.status < 200 || reply.status >= 300) throw HttpStatusError(reply.status, reply.body);
  if (!is_valid_utf8(reply.body)) throw Error("UnicodeDecodeError", "daemon reply is not valid UTF-8");
  return parse_json(reply.body);
}

// One new rendezvous, kept for later calls, and the one resend.
Value DbProxy::resend(const std::string& body) {
  auto [url, token] = ensure_daemon(*data_dir_);
  url = strip_trailing_slashes(url);
  {
    std::lock_guard lk(mutex_);
    url_ = url;
    token_ = token;
  }
  return post(url, token, body);
}

Value DbProxy::call(const std::string& op, const List& args, const Object& kwargs) {
  if (!op.empty() && op[0] == '_') throw AttributeError(op);
  std::string body = to_json(Value(Object{{"method", op}, {"args", args}, {"kwargs", kwargs}}));
  auto [url, token] = endpoint();
  Value reply;
  try {
    reply = post(url, token, body);
  } catch (const RpcTransportError& e) {
    // A lost reply may belong to an operation that already ran.
    if (!data_dir_ || e.request_sent()) throw;
    reply = resend(body);
  } catch (const HttpStatusError& e) {
    if (!data_dir_ || e.status() != kShuttingDownStatus) throw;
    // Its successor cannot open the store before it has let go of it.
    wait_while_healthy(Object{{"url", url}, {"token", token}}, kExitGraceSec);
    reply = resend(body);
  }
  if (!reply.is_object()) throw ValueError("daemon reply is not a JSON object");
  const Value* ok = reply.get("ok");
  if (ok && ok->truthy()) {
    const Value* result = reply.get("result");
    return result ? *result : Value();
  }
  throw rebuild_exception(reply.as_object());
}

}  // namespace velk
