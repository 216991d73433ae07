#include "daemon/db_proxy.h"

#include "core/errors.h"
#include "core/json.h"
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

std::string DbProxy::url() const {
  std::lock_guard lk(mutex_);
  return url_;
}

std::string DbProxy::token() const {
  std::lock_guard lk(mutex_);
  return token_;
}

Value DbProxy::post(const std::string& body) {
  std::string url, token;
  {
    std::lock_guard lk(mutex_);
    url = url_;
    token = token_;
  }
  HttpReply reply;
  try {
    reply = http_request(url, "POST", "/rpc",
                         {{"Content-Type", "application/json"}, {"X-Daemon-Token", token}}, body,
                         kRpcTimeoutSec);
  } catch (const HttpTransportError& e) {
    throw RpcTransportError(e.what(), e.request_sent());
  }
  if (reply.status < 200 || reply.status >= 300) throw HttpStatusError(reply.status, reply.body);
  return parse_json(reply.body);
}

Value DbProxy::call(const std::string& op, const List& args, const Object& kwargs) {
  if (!op.empty() && op[0] == '_') throw AttributeError(op);
  std::string body = to_json(Value(Object{{"method", op}, {"args", args}, {"kwargs", kwargs}}));
  Value reply;
  try {
    reply = post(body);
  } catch (const RpcTransportError& e) {
    // Only a request that cannot have reached the daemon is sent again: a
    // lost reply may belong to an operation that already ran.
    if (!data_dir_ || e.request_sent()) throw;
    auto [url, token] = ensure_daemon(*data_dir_);
    {
      std::lock_guard lk(mutex_);
      url_ = strip_trailing_slashes(url);
      token_ = token;
    }
    reply = post(body);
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
