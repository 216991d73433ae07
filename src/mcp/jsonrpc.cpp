/*
 * Turns one line of JSON-RPC 2.0 into a Message classed as request, notification, response or
 * invalid, and writes the reply lines. read_message checks in a fixed order: the JSON parse, then
 * batches, then the object shape, the id, the version and the method; every failure after the id
 * check echoes that id. result_reply_json splices JSON text that is already serialized into the
 * reply, so a result is encoded only once.
 */
#include "mcp/jsonrpc.h"

#include "core/errors.h"
#include "core/json.h"

namespace velk::mcp {
namespace {

// The id defaults to null, so failures found before any id is read are answered with a null id.
Message invalid(int code, std::string message, Value id = nullptr) {
  Message m;
  m.kind = Message::Kind::Invalid;
  m.id = std::move(id);
  m.error = RpcError{code, std::move(message), std::nullopt};
  return m;
}

// Strings and integers only: a null, float, boolean or structured id is an invalid request.
bool usable_id(const Value& id) { return id.is_str() || id.is_int(); }

}  // namespace

Message read_message(std::string_view line) {
  Value doc;
  try {
    doc = parse_json(line);
  } catch (const Error&) {
    return invalid(kParseError, "Parse error");
  }
  if (doc.is_list()) return invalid(kInvalidRequest, "Invalid Request: batches are not supported");
  if (!doc.is_object()) return invalid(kInvalidRequest, "Invalid Request");

  const Value* id = doc.get("id");
  if (id && !usable_id(*id)) return invalid(kInvalidRequest, "Invalid Request: bad id");
  Value echo_id = id ? *id : Value();
  const Value* version = doc.get("jsonrpc");
  if (!version || !version->is_str() || version->as_str() != "2.0")
    return invalid(kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", echo_id);

  const Value* method = doc.get("method");
  if (!method) {
    // A line with an id and a result or error but no method is a reply to our own request; only
    // its id is kept.
    if (id && (doc.get("result") || doc.get("error"))) {
      Message m;
      m.kind = Message::Kind::Response;
      m.id = echo_id;
      return m;
    }
    return invalid(kInvalidRequest, "Invalid Request: missing method", echo_id);
  }
  if (!method->is_str()) return invalid(kInvalidRequest, "Invalid Request: method must be a string", echo_id);

  Message m;
  // The presence of an id alone decides request versus notification.
  m.kind = id ? Message::Kind::Request : Message::Kind::Notification;
  m.id = echo_id;
  m.method = method->as_str();
  if (Value* params = doc.as_object().find("params")) m.params = std::move(*params);
  return m;
}

std::string result_reply(const Value& id, Value result) { return result_reply_json(id, to_json(result)); }

// Byte for byte what to_json gives for {"jsonrpc", "id", "result"}.
std::string result_reply_json(const Value& id, std::string_view result_json) {
  std::string reply = "{\"jsonrpc\": \"2.0\", \"id\": " + to_json(id) + ", \"result\": ";
  // The extra byte leaves room for the closing brace, so appending does not reallocate.
  reply.reserve(reply.size() + result_json.size() + 1);
  reply += result_json;
  reply += '}';
  return reply;
}

std::string error_reply(const Value& id, const RpcError& error) {
  Object body{{"code", error.code}, {"message", error.message}};
  // "data" is written only when the error carries some.
  if (error.data) body.set("data", *error.data);
  return to_json(Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}});
}

}  // namespace velk::mcp
