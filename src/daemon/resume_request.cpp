/*
 * Reads the kwargs of a "resume" RPC request into a ResumeRequest. max_items is converted the way
 * int() converts a value, and tenant falls back to "default". resume_max_items handles each value
 * type in turn. resume_request then makes sure the result can still be multiplied by ten without
 * overflowing int64.
 */
#include "daemon/resume_request.h"

#include <cmath>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "daemon/request_fields.h"

namespace velk {

namespace {

int64_t resume_max_items(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_small_int()) return v.as_int();
  if (v.is_float()) {
    double d = v.as_double();
    if (!std::isfinite(d)) throw ValueError("cannot convert float " + format_float(d) + " to integer");
    // The bound sits just under the int64 maximum so the cast below stays in range; truncation
    // goes toward zero, so 3.9 gives 3 and -3.9 gives -3.
    if (std::fabs(d) >= 9.2e18) throw Error("OverflowError", "max_items too large");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_str()) {
    std::optional<long long> n = parse_integer(v.as_str());
    if (!n) throw ValueError("invalid literal for int() with base 10: " + to_json(v));
    return *n;
  }
  // Reached only by integers that is_small_int rejected; they are reported as too large rather
  // than converted.
  if (v.is_int()) throw Error("OverflowError", "max_items too large");
  throw TypeError(std::string("int() argument must be a string or a number, not '") + v.type_name() +
                  "'");
}

}  // namespace

ResumeRequest resume_request(const Value& request) {
  Object kw;
  if (const Value* given = request.get("kwargs"); given && given->truthy()) {
    if (!given->is_object()) throw TypeError("kwargs must be an object");
    kw = given->as_object();
  }
  const Value* tenant = kw.find("tenant_id");
  const Value* max_v = kw.find("max_items");
  int64_t max_items = max_v ? resume_max_items(*max_v) : 8;
  // The query asks for ten times as many rows.
  if (max_items > INT64_MAX / 10 || max_items < INT64_MIN / 10) {
    throw Error("OverflowError", "max_items too large");
  }
  // A falsy tenant (absent, null, empty) becomes "default", while a truthy tenant of any type is
  // passed on unchanged.
  return {tenant && tenant->truthy() ? *tenant : Value("default"), max_items};
}

}  // namespace velk
