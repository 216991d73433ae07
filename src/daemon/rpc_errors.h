// Errors on the client side of the daemon RPC: the two ways a request can
// fail to produce a reply, and the rebuilding of an error that the daemon
// reported by class name.
#pragma once

#include <string>

#include "core/errors.h"
#include "core/value.h"

namespace velk {

// The daemon answered with a status other than success (403 bad token,
// 404 another path, 400 an operation the engine lacks, 503 shutting down).
class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, std::string body);
  int status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// The daemon could not be reached or its reply did not arrive.
// request_sent tells whether the request may have reached the daemon.
class RpcTransportError : public Error {
 public:
  RpcTransportError(const std::string& reason, bool request_sent);
  bool request_sent() const { return request_sent_; }

 private:
  bool request_sent_;
};

// The error that a reply with "ok" false stands for: the engine's class of
// that name, else a standard one, else RuntimeError, with the reply's
// "error" as message ("daemon rpc failed" when it has none). A class that
// cannot be made from one message gives the TypeError making it raises.
Error rebuild_exception(const Object& reply);

}  // namespace velk
