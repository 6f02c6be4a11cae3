// The JSON value tree: null, booleans, three kinds of number kept apart (signed integer,
// unsigned integer, floating point), strings, arrays and objects whose members keep their
// order.
//
//   kovrin::json::Value v = kovrin::json::Object{{"qid", "q-1"}, {"score", 5}};
//   if (const auto* s = v.find("qid"); s && s->is_string()) use(s->as_string());
//
// The reader gives non-negative integers as `unsigned_integer` and negative ones as
// `integer`; a value built in code keeps the kind it was built with. Integers of either kind
// compare equal when their values are equal; a floating-point number never equals an integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kovrin::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class ValueKind : std::uint8_t {
  null,
  boolean,
  integer,           // signed 64-bit
  unsigned_integer,  // unsigned 64-bit
  floating,          // 64-bit floating point
  string,
  array,
  object,
};

class Value {
 public:
  // Defined below `Member`: building the variant needs every alternative complete.
  Value() = default;
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(long i);
  Value(long long i);
  Value(unsigned u);
  Value(unsigned long u);
  Value(unsigned long long u);
  Value(double d);
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string s);
  Value(Array a);
  Value(Object o);

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const noexcept { return kind() == ValueKind::null; }
  bool is_bool() const noexcept { return kind() == ValueKind::boolean; }
  // True for both integer kinds and for floating point.
  bool is_number() const noexcept;
  bool is_string() const noexcept { return kind() == ValueKind::string; }
  bool is_array() const noexcept { return kind() == ValueKind::array; }
  bool is_object() const noexcept { return kind() == ValueKind::object; }

  // Accessors. Each requires the matching kind (checked by the standard library in debug
  // builds only); test the kind first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The first member named `key` of an object; null for a missing key or a non-object.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;

  // Sets member `key` of an object (a null value becomes an empty object first): replaces
  // the value of an existing member in its place, otherwise appends a member.
  Value& set(std::string_view key, Value value);

  // Appends to an array (a null value becomes an empty array first).
  Value& push_back(Value value);

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member& a, const Member& b) noexcept = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(static_cast<std::int64_t>(i)) {}
inline Value::Value(long i) : v_(static_cast<std::int64_t>(i)) {}
inline Value::Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
inline Value::Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

}  // namespace kovrin::json
