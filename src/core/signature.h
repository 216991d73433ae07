// Argument binding for tools and engine operations. A signature is a list of
// named, typed parameters with defaults; a call binds positional and keyword
// arguments to it with the conversions every tool shares:
//  - Int accepts any real number and truncates toward zero (true/false are 1/0);
//  - Float accepts any real number and converts it;
//  - Bool accepts any value and takes its truth value;
//  - Str accepts text only, List a list only, Object an object only;
//  - text is never converted to a number; null only where `nullable`.
// Numeric conversions come first, then every argument is checked in
// signature order; the first failure is a TypeError naming the argument, the
// expected and the given type. Where a value that is no number meets a
// number parameter is up to the signature (`NumberRefusal`). Missing
// required, unknown keyword, a value given twice and too many positional
// arguments are TypeErrors as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace velk {

enum class ParamType { Str, Int, Float, Bool, List, Object, Any };

struct Param {
  std::string name;
  ParamType type = ParamType::Any;
  bool nullable = false;
  std::optional<Value> default_value;  // absent means required
  std::string description;             // shown in tool schemas

  bool required() const { return !default_value.has_value(); }
};

// Where a number parameter refuses a value that is no number.
enum class NumberRefusal {
  Converting,  // in the conversion pass, so ahead of any other argument
  InOrder,     // in the kind checks, in the order of the arguments
};

struct Signature {
  std::string name;  // the function's name, used in error messages
  std::vector<Param> params;
  NumberRefusal number_refusal = NumberRefusal::Converting;
};

class BoundArgs {
 public:
  BoundArgs(const Signature* sig, std::vector<Value> values)
      : sig_(sig), values_(std::move(values)) {}
  // Throws KeyError for a name the signature lacks: that is a programming error.
  const Value& operator[](std::string_view name) const;
  const Value& at(size_t i) const { return values_.at(i); }
  size_t size() const { return values_.size(); }
  const Signature& signature() const { return *sig_; }

 private:
  const Signature* sig_;
  std::vector<Value> values_;
};

BoundArgs bind(const Signature& sig, const List& args, const Object& kwargs);

// The name a type error uses for a parameter type ("str", "int", ...).
const char* param_type_name(ParamType t);

}  // namespace velk
