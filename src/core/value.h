// The one dynamic value used by every layer: tool arguments, engine results,
// RPC bodies, log lines. Kinds stay distinct (true is not 1, 2.0 is not 2),
// objects keep their members in insertion order, and an integer that does not
// fit 64 bits keeps its decimal digits so it can be written back unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velk {

class Value;
using List = std::vector<Value>;

// Members in insertion order. Setting an existing key keeps its position and
// replaces its value. Small objects are searched linearly; past kIndexFrom
// members a hash index keeps reading large input linear overall.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  Object() = default;
  Object(std::initializer_list<Member> members);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string key, Value value);
  bool erase(std::string_view key);
  Value& operator[](std::string_view key);  // inserts null when missing

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  // Room for n members, for callers that build many small objects.
  void reserve(size_t n) { members_.reserve(n); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }
  auto begin() { return members_.begin(); }
  auto end() { return members_.end(); }
  bool operator==(const Object& other) const;

 private:
  static constexpr size_t kIndexFrom = 16;
  void reindex();

  std::vector<Member> members_;
  std::unordered_map<std::string, size_t> index_;  // empty until kIndexFrom members
};

// An integer beyond 64 bits, as its decimal digits (with an optional '-').
struct BigInt {
  std::string digits;
  bool operator==(const BigInt&) const = default;
};

class Value {
 public:
  enum class Kind { Null, Bool, Int, BigInt, Float, Str, List, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned i) : v_(int64_t{i}) {}
  Value(unsigned long i);
  Value(unsigned long long i);
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(BigInt b) : v_(std::move(b)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const char* type_name() const;  // "NoneType", "bool", "int", "float", "str", "list", "dict"

  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int || kind() == Kind::BigInt; }
  bool is_small_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }  // bool excluded
  bool is_str() const { return kind() == Kind::Str; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors throw TypeError on the wrong kind.
  bool as_bool() const;
  int64_t as_int() const;         // Int only; a BigInt is an OverflowError
  double as_double() const;       // Int, BigInt, Float or Bool converted
  const BigInt& as_big() const;
  const std::string& as_str() const;
  const List& as_list() const;
  List& as_list();
  const Object& as_object() const;
  Object& as_object();

  // Truth value: null, false, 0, 0.0, "", [] and {} are false.
  bool truthy() const;

  // Member of an object, or nullptr when this is no object or lacks the key.
  const Value* get(std::string_view key) const;

  // Same kind and same value; floats compare by value (NaN != NaN).
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, int64_t, BigInt, double, std::string, List, Object> v_;
};

}  // namespace velk
