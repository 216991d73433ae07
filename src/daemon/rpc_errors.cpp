/*
 * Builds the client-side RPC error types and turns a failed reply back into an Error.
 * rebuild_exception takes the message from "error" and the class name from "error_type". It looks
 * the name up first among the engine's own classes, then in a table of standard names with
 * aliases, and otherwise falls back to RuntimeError. make_error stands in for kinds whose
 * constructors need more than one argument by giving the TypeError that such a construction
 * raises.
 */
#include "daemon/rpc_errors.h"

#include <string_view>
#include <unordered_map>

#include "core/text_form.h"
#include "daemon/loopback_http.h"
#include "engine/engine_errors.h"

namespace velk {

namespace {

// The error classes the engine exports, which win over standard names.
bool engine_error_class(const std::string& kind) {
  namespace e = engine_error;
  // A linear scan over the five engine class names; a match must be exact.
  for (const char* name : {e::kStoreLocked, e::kStoreClosed, e::kStoreCorrupt,
                           e::kIdempotencyConflict, e::kRateLimited}) {
    if (kind == name) return true;
  }
  return false;
}

// The standard error kinds by their usual names; aliases map to the kind
// they name.
const std::unordered_map<std::string_view, std::string_view>& standard_kinds() {
  // Built once, on the first call, by the lambda; function-local static initialization is
  // thread-safe, and the string_views point at literals that live for the whole program.
  static const std::unordered_map<std::string_view, std::string_view> kinds = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (std::string_view name : {
             "BaseException", "BaseExceptionGroup", "GeneratorExit", "KeyboardInterrupt",
             "SystemExit", "Exception", "ArithmeticError", "FloatingPointError", "OverflowError",
             "ZeroDivisionError", "AssertionError", "AttributeError", "BufferError", "EOFError",
             "ExceptionGroup", "ImportError", "ModuleNotFoundError", "LookupError", "IndexError",
             "KeyError", "MemoryError", "NameError", "UnboundLocalError", "OSError",
             "BlockingIOError", "ChildProcessError", "ConnectionError", "BrokenPipeError",
             "ConnectionAbortedError", "ConnectionRefusedError", "ConnectionResetError",
             "FileExistsError", "FileNotFoundError", "InterruptedError", "IsADirectoryError",
             "NotADirectoryError", "PermissionError", "ProcessLookupError", "TimeoutError",
             "ReferenceError", "RuntimeError", "NotImplementedError", "RecursionError",
             "StopAsyncIteration", "StopIteration", "SyntaxError", "IndentationError", "TabError",
             "SystemError", "TypeError", "ValueError", "UnicodeError", "UnicodeDecodeError",
             "UnicodeEncodeError", "UnicodeTranslateError", "Warning", "BytesWarning",
             "DeprecationWarning", "EncodingWarning", "FutureWarning", "ImportWarning",
             "PendingDeprecationWarning", "ResourceWarning", "RuntimeWarning", "SyntaxWarning",
             "UnicodeWarning", "UserWarning"}) {
      m.emplace(name, name);
    }
    // Aliases map to their target, so a reply naming "IOError" rebuilds as an OSError.
    m.emplace("EnvironmentError", "OSError");
    m.emplace("IOError", "OSError");
    return m;
  }();
  return kinds;
}

// Kinds whose constructor takes more than a message: making one from a
// single message fails as it does in the runtime.
Error make_error(const std::string& kind, const std::string& message) {
  if (kind == "UnicodeDecodeError" || kind == "UnicodeEncodeError") {
    return TypeError("function takes exactly 5 arguments (1 given)");
  }
  if (kind == "UnicodeTranslateError") return TypeError("function takes exactly 4 arguments (1 given)");
  if (kind == "BaseExceptionGroup" || kind == "ExceptionGroup") {
    return TypeError("BaseExceptionGroup.__new__() takes exactly 2 arguments (1 given)");
  }
  return Error(kind, message);
}

}  // namespace

// For example, status 403 gives "HTTP Error 403: " followed by that status's reason phrase; the
// raw body is kept for the caller.
HttpStatusError::HttpStatusError(int status, std::string body)
    : Error("HTTPError", "HTTP Error " + std::to_string(status) + ": " + http_reason_phrase(status)),
      status_(status),
      body_(std::move(body)) {}

// The reason is wrapped as "<urlopen error reason>".
RpcTransportError::RpcTransportError(const std::string& reason, bool request_sent)
    : Error("URLError", "<urlopen error " + reason + ">"), request_sent_(request_sent) {}

Error rebuild_exception(const Object& reply) {
  const Value* error = reply.find("error");
  // A missing "error" gives a fixed message; a present one of any type is turned into text by str.
  std::string message = error == nullptr ? "daemon rpc failed" : str(*error);
  const Value* type = reply.find("error_type");
  // Text is taken as it is, and a truthy non-text value is stringified; an absent or falsy
  // error_type (null, 0, "") leaves the kind empty.
  std::string kind = type && type->is_str() ? type->as_str() : (type && type->truthy() ? str(*type) : "");
  if (kind.empty()) return RuntimeError(message);
  // Engine classes are checked before the standard table, so their names win.
  if (engine_error_class(kind)) return Error(kind, message);
  auto it = standard_kinds().find(kind);
  // An unknown name still yields the message, but the error loses its class and becomes
  // RuntimeError.
  if (it == standard_kinds().end()) return RuntimeError(message);
  // The mapped value is used rather than the key, which is what makes aliases resolve.
  return make_error(std::string(it->second), message);
}

}  // namespace velk
