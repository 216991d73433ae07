/*
 * Runs a tool body inside a frame: it times the call, checks the api key, runs the tool's own
 * checks, then hands the body the store handle and a meta object it can fill in. The call is
 * recorded with the collector once, as failed when anything throws.
 */
#include "toolcore/frame.h"

#include <chrono>

namespace velk {
namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Object tenant_meta(const Runtime& rt, const Value& tenant_id) {
  return Object{{"tenant", rt.tenant_for(tenant_id)}};
}

std::optional<std::string> run_framed(Runtime& rt, ToolFrame frame, const ToolBody& body) {
  const auto start = std::chrono::steady_clock::now();
  // The body works on this copy. It is recorded only when frame.meta was given.
  Object meta = frame.meta.value_or(Object{});
  auto record = [&](bool ok) {
    rt.collector().record_call(frame.tool, elapsed_ms(start), ok,
                               frame.meta ? Value(meta) : Value());
  };
  std::optional<std::string> reply;
  try {
    rt.check_auth(frame.api_key);
    if (frame.checks) frame.checks();
    std::shared_ptr<StoreHandle> db = rt.get_db();
    ToolCall call{*db, meta};
    reply = body(call);
  } catch (...) {
    record(false);
    throw;
  }
  record(true);
  return reply;
}

}  // namespace velk
