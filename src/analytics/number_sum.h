// A running sum of meta values that stays an integer while every term is an
// integer and becomes a double at the first real number, so counts read back
// as counts.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace velk {

class NumberSum {
 public:
  void add(const Value& v) {
    if (v.is_small_int() && !is_float_) {
      int_ += v.as_int();
      return;
    }
    if (!is_float_) {
      float_ = static_cast<double>(int_);
      is_float_ = true;
    }
    float_ += v.as_double();
  }
  double as_double() const { return is_float_ ? float_ : static_cast<double>(int_); }
  Value value() const { return is_float_ ? Value(float_) : Value(int_); }

 private:
  bool is_float_ = false;
  int64_t int_ = 0;
  double float_ = 0.0;
};

}  // namespace velk
