// Binding of positional and keyword arguments to a signature, with the
// numeric conversions and type checks that every tool shares. Messages
// follow Python's wording for the same mistakes, since agents read them.
#include "core/signature.h"

#include <cmath>
#include <cstdio>

#include "core/errors.h"

namespace velk {
namespace {

std::string plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Joins names the way the missing-argument message lists them: 'a' alone, 'a' and 'b' for two, and
// 'a', 'b', and 'c' once there are more than two.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

Error too_many_positional(const Signature& sig, size_t given) {
  // min counts the parameters without a default; with 1 of 3 required and 4 given, the message
  // reads f() takes from 1 to 3 positional arguments but 4 were given.
  size_t max = sig.params.size(), min = 0;
  for (const Param& p : sig.params) min += p.required() ? 1 : 0;
  std::string takes = min == max ? plural(max, "positional argument")
                                 : "from " + std::to_string(min) + " to " +
                                       std::to_string(max) + " positional arguments";
  return TypeError(sig.name + "() takes " + takes + " but " + std::to_string(given) +
                   (given == 1 ? " was" : " were") + " given");
}

// A float truncated toward zero, as Python's int() does, exact beyond 64 bits.
Value truncate_float(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
  double t = std::trunc(d);
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0)
    return Value(static_cast<int64_t>(t));
  // %.0f prints the exact integer value of t, which for a finite double is at most 309 digits and
  // a sign, so the buffer holds it.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", t);
  return Value(BigInt{buf});
}

bool is_real(const Value& v) { return v.is_number() || v.is_bool(); }

Error wrong_type(const Param& p, const Value& v) {
  return TypeError("Argument '" + p.name + "' must be " + param_type_name(p.type) +
                   (p.nullable ? " or None" : "") + ", got " + v.type_name());
}

// The numeric and truth-value conversions. A value that is no number is
// refused here or left to the kind check, as the signature says.
void convert(const Signature& sig, const Param& p, Value& v) {
  if (v.is_null() && p.nullable) return;
  const bool number = p.type == ParamType::Int || p.type == ParamType::Float;
  // With Converting, a non-number is refused here, before any later argument is converted or
  // checked; with InOrder it stays as it is and accepts rejects it in argument order.
  if (number && !is_real(v)) {
    if (sig.number_refusal == NumberRefusal::Converting) throw wrong_type(p, v);
    return;
  }
  switch (p.type) {
    case ParamType::Int:
      // 2.9 becomes 2, -2.9 becomes -2, true becomes 1 and false becomes 0.
      if (v.is_float()) v = truncate_float(v.as_double());
      if (v.is_bool()) v = Value(v.as_bool() ? 1 : 0);
      return;
    case ParamType::Float:
      // Any other real, a bool included, becomes a float through as_double.
      if (!v.is_float()) v = Value(v.as_double());
      return;
    case ParamType::Bool:
      v = Value(v.truthy());
      return;
    default:
      return;
  }
}

// Runs after convert, so a real given for Float or any value given for Bool already has the
// expected kind; a null passes only for a nullable parameter.
bool accepts(const Param& p, const Value& v) {
  if (v.is_null()) return p.nullable;
  switch (p.type) {
    case ParamType::Str: return v.is_str();
    case ParamType::Int: return v.is_int();
    case ParamType::Float: return v.is_float();
    case ParamType::Bool: return v.is_bool();
    case ParamType::List: return v.is_list();
    case ParamType::Object: return v.is_object();
    case ParamType::Any: return true;
  }
  return false;
}

}  // namespace

const char* param_type_name(ParamType t) {
  switch (t) {
    case ParamType::Str: return "str";
    case ParamType::Int: return "int";
    case ParamType::Float: return "float";
    case ParamType::Bool: return "bool";
    case ParamType::List: return "list";
    case ParamType::Object: return "dict";
    case ParamType::Any: return "object";
  }
  return "object";
}

// A linear search by name; the index it finds lines up with values_, which bind fills in signature
// order.
const Value& BoundArgs::operator[](std::string_view name) const {
  for (size_t i = 0; i < sig_->params.size(); ++i)
    if (sig_->params[i].name == name) return values_.at(i);
  throw KeyError("'" + std::string(name) + "'");
}

// Errors surface in a fixed order: an unknown or repeated keyword, then too many positional
// arguments, then missing required ones, then conversion and type errors.
BoundArgs bind(const Signature& sig, const List& args, const Object& kwargs) {
  const std::vector<Param>& params = sig.params;
  std::vector<std::optional<Value>> given(params.size());
  // Surplus positional arguments are ignored here and reported only after the keywords, so an
  // unknown keyword is reported ahead of a count error.
  for (size_t i = 0; i < args.size() && i < params.size(); ++i) given[i] = args[i];

  for (const auto& [key, value] : kwargs) {
    size_t i = 0;
    while (i < params.size() && params[i].name != key) ++i;
    if (i == params.size())
      throw TypeError(sig.name + "() got an unexpected keyword argument '" + key + "'");
    // A keyword for a parameter already filled by position counts as a second value, as in f(1,
    // a=2) when a is the first parameter.
    if (given[i]) throw TypeError(sig.name + "() got multiple values for argument '" + key + "'");
    given[i] = value;
  }
  if (args.size() > params.size()) throw too_many_positional(sig, args.size());

  std::vector<std::string> missing;
  for (size_t i = 0; i < params.size(); ++i)
    if (!given[i] && params[i].required()) missing.push_back(params[i].name);
  if (!missing.empty())
    throw TypeError(sig.name + "() missing " + plural(missing.size(), "required positional argument") +
                    ": " + quoted_names(missing));

  // Conversions first, then the checks, each pass in signature order: a
  // default value is the signature's own and is taken as it stands.
  for (size_t i = 0; i < params.size(); ++i)
    if (given[i]) convert(sig, params[i], *given[i]);
  std::vector<Value> values;
  values.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    if (given[i] && !accepts(params[i], *given[i])) throw wrong_type(params[i], *given[i]);
    // A default is copied from the signature without conversion or check, while a given value is
    // moved out.
    values.push_back(given[i] ? std::move(*given[i]) : *params[i].default_value);
  }
  return BoundArgs(&sig, std::move(values));
}

}  // namespace velk
