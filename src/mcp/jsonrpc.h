// JSON-RPC 2.0 framing for the stdio host: sorting one decoded line into a
// request, a notification or an invalid message, and building replies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace velk::mcp {

enum RpcCode {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
  kResourceNotFound = -32002,
};

// A protocol-level failure: becomes the "error" member of a reply.
struct RpcError {
  int code;
  std::string message;
  std::optional<Value> data;
};

struct Message {
  enum class Kind {
    Request,       // method and id: must be answered
    Notification,  // method, no id: never answered
    Response,      // a client's reply to us; we send no requests, so ignored
    Invalid,       // answered with `error` and `id` (null when unusable)
  };
  Kind kind = Kind::Invalid;
  Value id;  // the request id exactly as sent (integer or string)
  std::string method;
  Value params;  // an object, or null when absent
  RpcError error{kInvalidRequest, "Invalid Request", std::nullopt};
};

// Sorts one line of input. Never throws: bad JSON and bad envelopes come
// back as Kind::Invalid with the error to answer.
Message read_message(std::string_view line);

// One-line reply texts (no trailing newline).
std::string result_reply(const Value& id, Value result);
// The same reply around a result that is JSON text already.
std::string result_reply_json(const Value& id, std::string_view result_json);
std::string error_reply(const Value& id, const RpcError& error);

}  // namespace velk::mcp
