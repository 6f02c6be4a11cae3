/*
 * Looks up, edits and compares nodes of the value tree. The kind comes from the active variant
 * alternative, and the edits turn a null into the container they need, so a tree can grow from a
 * default-constructed value. Object lookup is a linear scan in member order. Comparison recurses
 * through the elements of arrays and the members of objects.
 */
#include "base/json/value.hpp"

namespace kovrin::json {

bool Value::is_number() const noexcept {
  const ValueKind k = kind();
  return k == ValueKind::integer || k == ValueKind::unsigned_integer || k == ValueKind::floating;
}

const Value* Value::find(std::string_view key) const noexcept {
  if (!is_object()) return nullptr;
  for (const Member& m : std::get<Object>(v_)) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

Value& Value::set(std::string_view key, Value value) {
  if (is_null()) v_ = Object{};
  // A kind other than object or null fails in std::get; it is not converted.
  Object& members = std::get<Object>(v_);
  for (Member& m : members) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  // Growing the vector may move the members, so references and pointers obtained earlier from
  // `set` or `find` may dangle.
  members.push_back(Member{std::string(key), std::move(value)});
  return members.back().value;
}

Value& Value::push_back(Value value) {
  if (is_null()) v_ = Array{};
  Array& items = std::get<Array>(v_);
  items.push_back(std::move(value));
  return items.back();
}

bool operator==(const Value& a, const Value& b) noexcept {
  const ValueKind ka = a.kind();
  const ValueKind kb = b.kind();
  // Integers of the two kinds are one number line.
  if (ka == ValueKind::integer && kb == ValueKind::unsigned_integer) {
    // The sign test must come first: cast to unsigned, -1 would equal UINT64_MAX.
    return a.as_int() >= 0 && static_cast<std::uint64_t>(a.as_int()) == b.as_uint();
  }
  if (ka == ValueKind::unsigned_integer && kb == ValueKind::integer) return b == a;
  if (ka != kb) return false;
  switch (ka) {
    case ValueKind::null:
      return true;
    case ValueKind::boolean:
      return a.as_bool() == b.as_bool();
    case ValueKind::integer:
      return a.as_int() == b.as_int();
    case ValueKind::unsigned_integer:
      return a.as_uint() == b.as_uint();
    case ValueKind::floating:
      return a.as_double() == b.as_double();
    case ValueKind::string:
      return a.as_string() == b.as_string();
    case ValueKind::array:
      return a.as_array() == b.as_array();
    case ValueKind::object:
      return a.as_object() == b.as_object();
  }
  return false;
}

}  // namespace kovrin::json
