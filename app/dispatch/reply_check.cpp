/*
 * Compares a JSON value with a type description and gives either nothing, when they agree, or a
 * text naming the place and the first mismatch found. The walk is recursive: one central check
 * picks a rule by the descriptor's kind, and the record and enum rules call back into it for
 * nested values, each passing down a longer path. An empty optional means success throughout, so a
 * caller returns the first filled one at once. Refusals have a separate check against a list of
 * declared codes. The only state kept is a switch read once from the environment.
 */
#include "app/dispatch/reply_check.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace kovrin::app {
namespace {

using json::Kind;
using json::TypeDesc;
using json::Value;
using json::ValueKind;

std::string_view kind_text(const Value& v) {
  switch (v.kind()) {
    case ValueKind::null:
      return "null";
    case ValueKind::boolean:
      return "布尔值";
    case ValueKind::integer:
    case ValueKind::unsigned_integer:
      return "整数";
    case ValueKind::floating:
      return "小数";
    case ValueKind::string:
      return "字符串";
    case ValueKind::array:
      return "数组";
    case ValueKind::object:
      return "对象";
  }
  return "未知值";
}

// Always gives a filled optional, so a check can return it directly as its failure.
std::optional<std::string> fault(const std::string& path, std::string_view want, const Value& v) {
  return fmt::format("{}: 应为{}，实为{}", path, want, kind_text(v));
}

// Expects a value already known to be an integer of either JSON kind. For the unsigned kinds `lo`
// stays 0, so -1 against u8 fails at the lower bound, while 200 against i8 fails because 200 >
// 127.
bool integer_fits(const Value& v, Kind k) {
  // The range of each integer kind, as signed bounds and an unsigned top.
  std::int64_t lo = 0;
  std::uint64_t hi = 0;
  switch (k) {
    case Kind::i8:
      lo = std::numeric_limits<std::int8_t>::min(), hi = std::numeric_limits<std::int8_t>::max();
      break;
    case Kind::i16:
      lo = std::numeric_limits<std::int16_t>::min(), hi = std::numeric_limits<std::int16_t>::max();
      break;
    case Kind::i32:
      lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
      break;
    case Kind::i64:
      lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
      break;
    case Kind::u8:
      hi = std::numeric_limits<std::uint8_t>::max();
      break;
    case Kind::u16:
      hi = std::numeric_limits<std::uint16_t>::max();
      break;
    case Kind::u32:
      hi = std::numeric_limits<std::uint32_t>::max();
      break;
    default:
      hi = std::numeric_limits<std::uint64_t>::max();
      break;
  }
  // Unsigned values are compared as unsigned, since one above the int64 maximum has no signed
  // form. No lower bound is needed here.
  if (v.kind() == ValueKind::unsigned_integer) return v.as_uint() <= hi;
  const std::int64_t n = v.as_int();
  if (n < lo) return false;
  // A negative that passed `lo` is in range, and must not reach the cast: -5 would turn into a
  // huge unsigned number and fail against an i8 top of 127.
  return n < 0 || static_cast<std::uint64_t>(n) <= hi;
}

// Declared ahead because the record and enum checks below recurse into it.
std::optional<std::string> check(const Value& v, const TypeDesc* t, const std::string& path);

// Covers a missing key only. A key that is present with null is still checked against the field's
// type, so null passes there only if that type takes it.
bool may_be_absent(const json::FieldDesc& f) {
  return f.has_default || f.omit != json::Omit::never ||
         (f.type != nullptr && f.type->kind == Kind::optional);
}

// The fields of record `t` in object `v`; `skip` is a key that is not a field (an internal tag).
std::optional<std::string> check_fields(const Value& v, const TypeDesc& t, const std::string& path,
                                        std::string_view skip = {}) {
  for (std::size_t i = 0; i < t.field_count; ++i) {
    const json::FieldDesc& f = t.fields[i];
    const Value* member = v.find(f.key);
    if (member == nullptr) {
      if (may_be_absent(f)) continue;
      return fmt::format("{}: 缺少键 \"{}\"（{}）", path, f.key, t.name);
    }
    if (auto bad = check(*member, f.type, fmt::format("{}.{}", path, f.key))) return bad;
  }
  // The first pass proves that the needed fields are there and well typed; this one finds keys the
  // record does not declare. With fields a and b, where b may be absent, {"a":1,"c":2} passes the
  // first loop and is reported here for c.
  for (const json::Member& m : v.as_object()) {
    if (!skip.empty() && m.key == skip) continue;
    bool declared = false;
    for (std::size_t i = 0; i < t.field_count && !declared; ++i)
      declared = t.fields[i].key == m.key;
    if (!declared) return fmt::format("{}: 多出未声明的键 \"{}\"（{}）", path, m.key, t.name);
  }
  return std::nullopt;
}

// An exact name wins; otherwise the fallback variant answers for any unknown name. A negative
// fallback means there is none, and then the result is null. The pointer refers into the
// descriptor's own table.
const json::VariantDesc* variant_named(const TypeDesc& t, std::string_view name) {
  for (std::size_t i = 0; i < t.variant_count; ++i) {
    if (t.variants[i].name == name) return &t.variants[i];
  }
  if (t.fallback >= 0 && static_cast<std::size_t>(t.fallback) < t.variant_count) {
    return &t.variants[t.fallback];
  }
  return nullptr;
}

std::optional<std::string> check_enum(const Value& v, const TypeDesc& t, const std::string& path) {
  const auto unknown = [&](std::string_view name) {
    return std::optional<std::string>(
        fmt::format("{}: {} 没有名为 \"{}\" 的取值", path, t.name, name));
  };
  switch (t.style) {
    case json::EnumStyle::external: {
      if (v.is_string()) {
        const json::VariantDesc* var = variant_named(t, v.as_string());
        if (var == nullptr) return unknown(v.as_string());
        if (var->content != nullptr && t.fallback < 0) {
          return fmt::format("{}: {} 的取值 \"{}\" 应带内容", path, t.name, v.as_string());
        }
        return std::nullopt;
      }
      // A variant with content is an object whose single key is its name: {"circle":{"r":2}} at $
      // has its inner object checked at $.circle.
      if (!v.is_object() || v.as_object().size() != 1) return fault(path, t.name, v);
      const json::Member& only = v.as_object().front();
      const json::VariantDesc* var = variant_named(t, only.key);
      if (var == nullptr) return unknown(only.key);
      if (var->content == nullptr) return fault(path + "." + only.key, "null", only.value);
      return check(only.value, var->content, fmt::format("{}.{}", path, only.key));
    }
    case json::EnumStyle::adjacent:
    case json::EnumStyle::internal: {
      if (!v.is_object()) return fault(path, t.name, v);
      const Value* tag = v.find(t.tag);
      if (tag == nullptr || !tag->is_string()) {
        return fmt::format("{}: {} 缺少标签键 \"{}\"", path, t.name, t.tag);
      }
      const json::VariantDesc* var = variant_named(t, tag->as_string());
      if (var == nullptr) return unknown(tag->as_string());
      if (t.style == json::EnumStyle::adjacent) {
        const Value* content = v.find(t.content);
        if (var->content == nullptr) return std::nullopt;
        if (content == nullptr) return fmt::format("{}: 缺少内容键 \"{}\"", path, t.content);
        return check(*content, var->content, fmt::format("{}.{}", path, t.content));
      }
      if (var->content == nullptr) {
        // A variant without content is checked as a record with no fields, so any key besides the
        // tag is reported as undeclared.
        static constexpr TypeDesc kNoFields{.kind = Kind::record, .name = "unit variant"};
        return check_fields(v, kNoFields, path, t.tag);
      }
      if (var->content->kind != Kind::record) return check(v, var->content, path);
      // The tag sits among the record's own fields, so it is passed as the key to skip; otherwise
      // it would count as undeclared.
      return check_fields(v, *var->content, path, t.tag);
    }
    case json::EnumStyle::untagged: {
      for (std::size_t i = 0; i < t.variant_count; ++i) {
        const json::VariantDesc& var = t.variants[i];
        // An empty result from the nested check means this form fits, and one fitting form is
        // enough. The mismatch texts of the forms that failed are dropped, so the final message
        // names only the enum.
        if (var.content == nullptr ? v.is_null() : !check(v, var.content, path)) {
          return std::nullopt;
        }
      }
      return fmt::format("{}: 不符合 {} 的任何一种形式", path, t.name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> check(const Value& v, const TypeDesc* t, const std::string& path) {
  // Without a descriptor there is nothing to compare, so every value passes.
  if (t == nullptr) return std::nullopt;
  switch (t->kind) {
    case Kind::value:
      return std::nullopt;
    case Kind::boolean:
      return v.is_bool() ? std::nullopt : fault(path, "布尔值", v);
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64:
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
      if (v.kind() != ValueKind::integer && v.kind() != ValueKind::unsigned_integer) {
        return fault(path, "整数", v);
      }
      if (!integer_fits(v, t->kind)) return fmt::format("{}: 超出 {} 的范围", path, t->name);
      return std::nullopt;
    case Kind::f32:
    case Kind::f64:
      return v.is_number() ? std::nullopt : fault(path, "数", v);
    case Kind::string:
      return v.is_string() ? std::nullopt : fault(path, "字符串", v);
    case Kind::optional:
      // The path stays the same, as the optional adds no level to the JSON.
      return v.is_null() ? std::nullopt : check(v, t->inner, path);
    case Kind::sequence: {
      if (!v.is_array()) return fault(path, "数组", v);
      const json::Array& items = v.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The index becomes part of the path, so a fault in the third item's name reads
        // $.items[2].name.
        if (auto bad = check(items[i], t->inner, fmt::format("{}[{}]", path, i))) return bad;
      }
      return std::nullopt;
    }
    case Kind::map: {
      if (!v.is_object()) return fault(path, "对象", v);
      for (const json::Member& m : v.as_object()) {
        if (auto bad = check(m.value, t->inner, fmt::format("{}.{}", path, m.key))) return bad;
      }
      return std::nullopt;
    }
    case Kind::record:
      if (!v.is_object()) return fault(path, t->name, v);
      return check_fields(v, *t, path);
    case Kind::enumeration:
      return check_enum(v, *t, path);
  }
  return std::nullopt;
}

}  // namespace

// The path starts at $, the root of the value.
std::optional<std::string> reply_mismatch(const json::Value& value, const json::TypeDesc* type) {
  return check(value, type, "$");
}

std::optional<std::string> refusal_mismatch(const json::Value& error,
                                            std::span<const std::string_view> codes,
                                            bool text_allowed) {
  if (error.is_string()) {
    if (text_allowed) return std::nullopt;
    return fmt::format("以纯文本而非应用错误拒绝：\"{}\"", error.as_string());
  }
  if (!error.is_object()) return fmt::format("错误应为应用错误，实为{}", kind_text(error));
  const Value* code = error.find("code");
  // An error object without a code is accepted; the list is consulted only when a code is given.
  // With an empty list, every code given is a mismatch.
  if (code == nullptr) return std::nullopt;
  if (!code->is_string()) return fmt::format("错误码应为字符串，实为{}", kind_text(*code));
  for (std::string_view declared : codes) {
    if (declared == code->as_string()) return std::nullopt;
  }
  return fmt::format("错误码 {} 不在其声明的错误码中", code->as_string());
}

bool reply_checks_enabled() {
  // Set on the first call and kept for the process, so later changes to the variable have no
  // effect. Only the exact text "1" turns it on; unset, empty or "true" leaves it off.
  static const bool on = [] {
    const char* v = std::getenv("KOVRIN_CHECK_REPLIES");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

}  // namespace kovrin::app
