/*
 * Implements Object's ordered member list with its lazily built hash index, and Value's checked
 * accessors, conversions and truth test. In an Object, members_ holds the order and the values,
 * and index_ maps each key to its position only once kIndexFrom members exist. set and erase keep
 * the two in step, and find uses the index when it is present and scans otherwise. Each Value
 * accessor checks the variant's kind first and throws a TypeError naming the wanted and actual
 * kinds; an oversized integer is reported as an OverflowError instead.
 */
#include "core/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/errors.h"

namespace velk {

// Going through set means a repeated key keeps its first position and takes the last value, e.g.
// {{"a",1},{"a",2}} holds one member, a=2.
Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const auto& m : members) set(m.first, m.second);
}

const Value* Object::find(std::string_view key) const {
  if (!index_.empty()) {
    // A std::string is built because index_ is keyed by std::string.
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &members_[it->second].second;
  }
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  // The const_cast only restores the non-constness this overload was called with.
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// Positions are rebuilt from scratch. Below kIndexFrom the index stays empty, and that emptiness
// is what find and set test to choose a linear scan.
void Object::reindex() {
  index_.clear();
  if (members_.size() < kIndexFrom) return;
  for (size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
}

void Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.emplace_back(std::move(key), std::move(value));
  // With an index, the new member's position is size-1. Without one, reaching exactly kIndexFrom
  // members builds the index for all of them at once.
  if (!index_.empty())
    index_.emplace(members_.back().first, members_.size() - 1);
  else if (members_.size() == kIndexFrom)
    reindex();
}

bool Object::erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      // Erasing shifts every later member down, so their stored positions go stale. reindex
      // rebuilds them, or drops the index once the size falls below kIndexFrom.
      members_.erase(it);
      reindex();
      return true;
    }
  }
  return false;
}

Value& Object::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  set(std::string(key), Value());
  // set has just appended the key, so the last member is the inserted null.
  return members_.back().second;
}

// Members are compared in order, so the same members inserted in another order compare unequal.
// index_ takes no part.
bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Value::Value(unsigned long i) : Value(static_cast<unsigned long long>(i)) {}

Value::Value(unsigned long long i) {
  // Values up to INT64_MAX stay Int; larger ones, e.g. 18446744073709551615, are kept as BigInt
  // digits.
  if (i <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
    v_ = static_cast<int64_t>(i);
  else
    v_ = BigInt{std::to_string(i)};
}

const char* Value::type_name() const {
  switch (kind()) {
    case Kind::Null: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::BigInt: return "int";
    case Kind::Float: return "float";
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Object: return "dict";
  }
  return "object";
}

static Error wrong_kind(const Value& v, const char* wanted) {
  return TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}

bool Value::as_bool() const {
  if (!is_bool()) throw wrong_kind(*this, "bool");
  return std::get<bool>(v_);
}

int64_t Value::as_int() const {
  // This is tested before the kind check, so an oversized integer gives OverflowError with its
  // digits rather than a TypeError.
  if (kind() == Kind::BigInt) throw Error("OverflowError", "integer too large: " + as_big().digits);
  if (!is_small_int()) throw wrong_kind(*this, "int");
  return std::get<int64_t>(v_);
}

// Like Python's float(int): an integer beyond the double range is an
// OverflowError, never infinity (and never a stray std::out_of_range).
static double big_to_double(const BigInt& b) {
  double d = 0;
  const std::string& s = b.digits;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Digits beyond the double range give result_out_of_range. The isinf test also catches a result
  // that came out infinite without that error.
  if (ec == std::errc::result_out_of_range || std::isinf(d))
    throw Error("OverflowError", "int too large to convert to float");
  // Any other parse failure, e.g. empty digits, is a ValueError.
  if (ec != std::errc()) throw ValueError("invalid integer digits: " + s);
  return d;
}

double Value::as_double() const {
  switch (kind()) {
    case Kind::Float: return std::get<double>(v_);
    case Kind::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Kind::BigInt: return big_to_double(std::get<BigInt>(v_));
    // A Bool converts to 1.0 or 0.0 here, though as_int refuses it.
    case Kind::Bool: return std::get<bool>(v_) ? 1.0 : 0.0;
    default: throw wrong_kind(*this, "float");
  }
}

const BigInt& Value::as_big() const {
  if (kind() != Kind::BigInt) throw wrong_kind(*this, "int");
  return std::get<BigInt>(v_);
}

const std::string& Value::as_str() const {
  if (!is_str()) throw wrong_kind(*this, "str");
  return std::get<std::string>(v_);
}

const List& Value::as_list() const {
  if (!is_list()) throw wrong_kind(*this, "list");
  return std::get<List>(v_);
}

List& Value::as_list() {
  if (!is_list()) throw wrong_kind(*this, "list");
  return std::get<List>(v_);
}

const Object& Value::as_object() const {
  if (!is_object()) throw wrong_kind(*this, "dict");
  return std::get<Object>(v_);
}

Object& Value::as_object() {
  if (!is_object()) throw wrong_kind(*this, "dict");
  return std::get<Object>(v_);
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return std::get<bool>(v_);
    case Kind::Int: return std::get<int64_t>(v_) != 0;
    case Kind::BigInt: return true;  // never zero: zero fits 64 bits
    case Kind::Float: return std::get<double>(v_) != 0.0;
    case Kind::Str: return !std::get<std::string>(v_).empty();
    case Kind::List: return !std::get<List>(v_).empty();
    case Kind::Object: return !std::get<Object>(v_).empty();
  }
  return false;
}

const Value* Value::get(std::string_view key) const {
  // A non-object gives nullptr rather than throwing, unlike as_object.
  if (!is_object()) return nullptr;
  return std::get<Object>(v_).find(key);
}

// This is variant equality, so different kinds never match: true != 1 and 2.0 != 2.
bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace velk
