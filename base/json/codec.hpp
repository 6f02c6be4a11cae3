// The record codec: one descriptor table per record or enumeration, read from JSON text, from
// an already parsed value or from command arguments, and written compact or pretty.
//
//   struct ExamItemWire { std::string qid; std::int32_t score = 0; std::int32_t spacing = 0; };
//   constexpr json::FieldDesc kItemFields[] = {
//       json::field<&ExamItemWire::qid>("qid"),
//       json::field<&ExamItemWire::score>("score"),
//       json::field<&ExamItemWire::spacing>("spacingAfterMm", {.has_default = true}),
//   };
//   constexpr auto kItem = json::record<ExamItemWire>("ExamItemWire", kItemFields);
//   constexpr auto kItems = json::list_of(kItem);
//
//   auto items = json::from_text(R"([{"qid":"a","score":5}, ["b", 3]])", kItems);
//   auto text = json::to_text(*items, kItems);   // [{"qid":"a","score":5,"spacingAfterMm":0},…]
//
// Reading a record. An object's keys may come in any order and are matched byte for byte; a
// key the record does not declare is skipped with its value, whatever it holds. A declared
// key given twice fails with "duplicate field `k`" (only JSON text can carry one). After the
// object, the first required field in declaration order that never came fails with
// "missing field `k`"; a `std::optional` field that is absent or null is none; a field with
// `has_default` keeps the value the struct's default constructor gives it (a list field with a
// default still refuses null). Unless it is marked `objects_only`, a record is also read from
// an array of its field values in declaration order: trailing values may be left off only for
// fields with `has_default`, otherwise "invalid length N, expected struct Name with M elements";
// extra values are refused
// ("trailing characters" in text, "invalid length N, expected fewer elements in array" for a
// parsed value). Any other JSON value fails with "invalid type: …, expected struct Name".
//
// Values: integers take only JSON numbers without fraction or exponent within their width
// ("invalid type: floating point `5.0`, expected i32", "invalid value: integer `-1`, expected
// u32"); floats take any number; strings, booleans and lists take only their own JSON kind.
// Errors from JSON text end in " at line L column C"; errors from a parsed value have no
// position. Nesting deeper than 127 arrays and objects fails with "recursion limit exceeded".
//
// Enumerations, by style:
//  - external: a unit variant is the string of its name, or an object with that single key and
//    null; a variant with content is the object {"name": content}. Unknown names fail with
//    "unknown variant `x`, expected one of `a`, `b`, `c`" (declaration order).
//  - adjacent: an object with a tag key (the name) and a content key (the content, absent or
//    null for unit variants), in either order; also the two-element array [name, content].
//  - internal: an object with the tag key among the content record's own keys; also an array
//    of the name followed by the record's field values.
//  - untagged: the content alone; the first variant whose content reads wins.
// A variant's `error_name` is its name in error texts ("unit variant Provider::KimiCn").
//
// Writing: records as objects with their keys in declaration order, every key written (an
// absent optional as null, an empty list as []), except fields marked `Omit::if_none` /
// `Omit::if_empty`. Writing fails only for floats that are not finite (see writer.hpp).
//
// Descriptors are constexpr data; the reading and writing engine is not a template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/error.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace kovrin::json {

enum class Kind : std::uint8_t {
  boolean,
  i8,
  i16,
  i32,
  i64,
  u8,
  u16,
  u32,
  u64,
  f32,
  f64,
  string,
  optional,
  sequence,
  map,
  record,
  enumeration,
  value,
};

enum class EnumStyle : std::uint8_t { external, adjacent, internal, untagged };

// When a writer leaves a record's key out.
enum class Omit : std::uint8_t { never, if_none, if_empty };

struct TypeDesc;

struct FieldDesc {
  std::string_view key;
  const TypeDesc* type;
  void* (*member)(void* record);
  bool has_default;
  Omit omit;
};

struct VariantDesc {
  std::string_view name;        // spelling in JSON
  std::string_view error_name;  // name in error texts; the spelling when empty
  const TypeDesc* content;      // null for a unit variant
};

// Type-erased operations on the C++ objects behind a descriptor.
struct OptionalOps {
  void (*reset)(void*);
  void* (*emplace)(void*);
  const void* (*get)(const void*);  // null when empty
};
struct SequenceOps {
  void (*clear)(void*);
  void* (*append)(void*);
  std::size_t (*size)(const void*);
  const void* (*at)(const void*, std::size_t);
};
struct MapOps {
  void (*clear)(void*);
  void* (*slot)(void*, std::string_view key);  // a fresh value under `key`
  std::size_t (*size)(const void*);
  void (*visit)(const void*, void* ctx, void (*f)(void* ctx, std::string_view, const void*));
};
struct RecordOps {
  void (*reset)(void*);
};
struct EnumOps {
  int (*index)(const void*);
  void* (*select)(void*, int variant);  // sets that variant, returns its content (or null)
  const void* (*content)(const void*);  // the current variant's content (or null)
};

struct TypeDesc {
  Kind kind;
  // Scalars: the expectation in error texts ("u32", "a string"). Records and enumerations:
  // the type name ("ExamItemWire", "HandoutBlockWire::Cover" for a struct variant).
  std::string_view name;
  const TypeDesc* inner = nullptr;  // optional, sequence and map element
  const OptionalOps* optional_ops = nullptr;
  const SequenceOps* sequence_ops = nullptr;
  const MapOps* map_ops = nullptr;
  const RecordOps* record_ops = nullptr;
  const FieldDesc* fields = nullptr;
  std::size_t field_count = 0;
  bool struct_variant = false;
  bool objects_only = false;  // records: the array form is refused
  const EnumOps* enum_ops = nullptr;
  const VariantDesc* variants = nullptr;
  std::size_t variant_count = 0;
  EnumStyle style = EnumStyle::external;
  std::string_view tag = {};
  std::string_view content = {};
  int fallback = -1;  // variant that takes every unknown name, or -1
  // Enumerations: read only from a plain string, never from the single-key object form.
  bool names_only = false;
};

// A descriptor for the C++ type T.
template <class T>
struct Type {
  TypeDesc desc;
};

inline constexpr Type<bool> kBool{{.kind = Kind::boolean, .name = "a boolean"}};
inline constexpr Type<std::int8_t> kI8{{.kind = Kind::i8, .name = "i8"}};
inline constexpr Type<std::int16_t> kI16{{.kind = Kind::i16, .name = "i16"}};
inline constexpr Type<std::int32_t> kI32{{.kind = Kind::i32, .name = "i32"}};
inline constexpr Type<std::int64_t> kI64{{.kind = Kind::i64, .name = "i64"}};
inline constexpr Type<std::uint8_t> kU8{{.kind = Kind::u8, .name = "u8"}};
inline constexpr Type<std::uint16_t> kU16{{.kind = Kind::u16, .name = "u16"}};
inline constexpr Type<std::uint32_t> kU32{{.kind = Kind::u32, .name = "u32"}};
inline constexpr Type<std::uint64_t> kU64{{.kind = Kind::u64, .name = "u64"}};
// A size or count: 64-bit unsigned, named "usize" in error texts.
inline constexpr Type<std::uint64_t> kUsize{{.kind = Kind::u64, .name = "usize"}};
inline constexpr Type<float> kF32{{.kind = Kind::f32, .name = "f32"}};
inline constexpr Type<double> kF64{{.kind = Kind::f64, .name = "f64"}};
inline constexpr Type<std::string> kString{{.kind = Kind::string, .name = "a string"}};
// Any JSON value, kept as a tree.
inline constexpr Type<Value> kValue{{.kind = Kind::value, .name = "any valid JSON value"}};

// A string whose type mismatch names another expectation ("path string").
constexpr Type<std::string> string_type(std::string_view expecting) {
  return {{.kind = Kind::string, .name = expecting}};
}

namespace internal {

template <class T>
inline constexpr OptionalOps optional_ops{
    [](void* p) { static_cast<std::optional<T>*>(p)->reset(); },
    [](void* p) -> void* { return &static_cast<std::optional<T>*>(p)->emplace(); },
    [](const void* p) -> const void* {
      const auto* o = static_cast<const std::optional<T>*>(p);
      return o->has_value() ? &**o : nullptr;
    }};

template <class T>
inline constexpr SequenceOps sequence_ops{
    [](void* p) { static_cast<std::vector<T>*>(p)->clear(); },
    [](void* p) -> void* { return &static_cast<std::vector<T>*>(p)->emplace_back(); },
    [](const void* p) { return static_cast<const std::vector<T>*>(p)->size(); },
    [](const void* p, std::size_t i) -> const void* {
      return &(*static_cast<const std::vector<T>*>(p))[i];
    }};

template <class T>
inline constexpr MapOps map_ops{
    [](void* p) { static_cast<std::map<std::string, T>*>(p)->clear(); },
    [](void* p, std::string_view key) -> void* {
      T& slot = (*static_cast<std::map<std::string, T>*>(p))[std::string(key)];
      slot = T{};
      return &slot;
    },
    [](const void* p) { return static_cast<const std::map<std::string, T>*>(p)->size(); },
    [](const void* p, void* ctx, void (*f)(void*, std::string_view, const void*)) {
      for (const auto& [k, v] : *static_cast<const std::map<std::string, T>*>(p)) f(ctx, k, &v);
    }};

template <class T>
inline constexpr RecordOps record_ops{[](void* p) { *static_cast<T*>(p) = T{}; }};

template <class E>
inline constexpr EnumOps plain_enum_ops{
    [](const void* p) { return static_cast<int>(*static_cast<const E*>(p)); },
    [](void* p, int i) -> void* {
      *static_cast<E*>(p) = static_cast<E>(i);
      return nullptr;
    },
    [](const void*) -> const void* { return nullptr; }};

template <class M>
struct MemberPointer;
template <class C, class F>
struct MemberPointer<F C::*> {
  using Class = C;
  using Field = F;
};
template <auto M>
using member_type_t = typename MemberPointer<decltype(M)>::Field;

template <auto M>
void* member_at(void* record) {
  using Class = typename MemberPointer<decltype(M)>::Class;
  return &(static_cast<Class*>(record)->*M);
}

}  // namespace internal

// Containers of a described element type.
template <class T>
constexpr Type<std::optional<T>> optional_of(const Type<T>& t) {
  return {{.kind = Kind::optional,
           .name = "option",
           .inner = &t.desc,
           .optional_ops = &internal::optional_ops<T>}};
}
template <class T>
constexpr Type<std::vector<T>> list_of(const Type<T>& t) {
  return {{.kind = Kind::sequence,
           .name = "a sequence",
           .inner = &t.desc,
           .sequence_ops = &internal::sequence_ops<T>}};
}
// A JSON object of arbitrary keys; a repeated key keeps the last value.
template <class T>
constexpr Type<std::map<std::string, T>> map_of(const Type<T>& t) {
  return {{.kind = Kind::map, .name = "a map", .inner = &t.desc, .map_ops = &internal::map_ops<T>}};
}

// The built-in descriptor of T, for the scalars above and optionals and lists of them.
template <class T>
struct Builtin;
template <>
struct Builtin<bool> {
  static constexpr const Type<bool>& value = kBool;
};
template <>
struct Builtin<std::int8_t> {
  static constexpr const Type<std::int8_t>& value = kI8;
};
template <>
struct Builtin<std::int16_t> {
  static constexpr const Type<std::int16_t>& value = kI16;
};
template <>
struct Builtin<std::int32_t> {
  static constexpr const Type<std::int32_t>& value = kI32;
};
template <>
struct Builtin<std::int64_t> {
  static constexpr const Type<std::int64_t>& value = kI64;
};
template <>
struct Builtin<std::uint8_t> {
  static constexpr const Type<std::uint8_t>& value = kU8;
};
template <>
struct Builtin<std::uint16_t> {
  static constexpr const Type<std::uint16_t>& value = kU16;
};
template <>
struct Builtin<std::uint32_t> {
  static constexpr const Type<std::uint32_t>& value = kU32;
};
template <>
struct Builtin<std::uint64_t> {
  static constexpr const Type<std::uint64_t>& value = kU64;
};
template <>
struct Builtin<float> {
  static constexpr const Type<float>& value = kF32;
};
template <>
struct Builtin<double> {
  static constexpr const Type<double>& value = kF64;
};
template <>
struct Builtin<std::string> {
  static constexpr const Type<std::string>& value = kString;
};
template <>
struct Builtin<Value> {
  static constexpr const Type<Value>& value = kValue;
};
template <class T>
struct Builtin<std::optional<T>> {
  static constexpr Type<std::optional<T>> value = optional_of(Builtin<T>::value);
};
template <class T>
struct Builtin<std::vector<T>> {
  static constexpr Type<std::vector<T>> value = list_of(Builtin<T>::value);
};

struct FieldOptions {
  bool has_default = false;  // may be absent (object) or left off the end (array)
  Omit omit = Omit::never;
};

// A record field held by member M, with descriptor `type` (or the built-in one).
template <auto M>
constexpr FieldDesc field(std::string_view key, const Type<internal::member_type_t<M>>& type,
                          FieldOptions options = FieldOptions{}) {
  return {key, &type.desc, &internal::member_at<M>, options.has_default, options.omit};
}
template <auto M>
constexpr FieldDesc field(std::string_view key, FieldOptions options = FieldOptions{}) {
  return field<M>(key, Builtin<internal::member_type_t<M>>::value, options);
}

struct RecordOptions {
  // The record is the content of an enumeration variant: it names itself
  // "struct variant Name" instead of "struct Name".
  bool struct_variant = false;
  // Only the object form is read: an array of field values fails as any other non-object
  // does ("invalid type: sequence, expected struct Name").
  bool objects_only = false;
};

// A record type T (default-constructible; fields start from T{}).
template <class T, std::size_t N>
constexpr Type<T> record(std::string_view name, const FieldDesc (&fields)[N],
                         RecordOptions options = RecordOptions{}) {
  return {{.kind = Kind::record,
           .name = name,
           .record_ops = &internal::record_ops<T>,
           .fields = fields,
           .field_count = N,
           .struct_variant = options.struct_variant,
           .objects_only = options.objects_only}};
}

constexpr VariantDesc unit_variant(std::string_view name, std::string_view error_name = {}) {
  return {name, error_name, nullptr};
}
template <class T>
constexpr VariantDesc data_variant(std::string_view name, std::string_view error_name,
                                   const Type<T>& content) {
  return {name, error_name, &content.desc};
}

struct EnumOptions {
  EnumStyle style = EnumStyle::external;
  std::string_view tag = {};      // adjacent and internal
  std::string_view content = {};  // adjacent
  int fallback = -1;              // variant read for every unknown name (unit variants only)
  bool names_only = false;        // external unit variants from a plain string only
};

// An enumeration held as T, whose variant index and content `ops` reach.
template <class T, std::size_t N>
constexpr Type<T> enumeration(std::string_view name, const VariantDesc (&variants)[N],
                              const EnumOps& ops, EnumOptions options = EnumOptions{}) {
  return {{.kind = Kind::enumeration,
           .name = name,
           .enum_ops = &ops,
           .variants = variants,
           .variant_count = N,
           .style = options.style,
           .tag = options.tag,
           .content = options.content,
           .fallback = options.fallback,
           .names_only = options.names_only}};
}
// A C++ enum whose enumerators are 0, 1, … in the order of `variants` (all unit variants).
template <class E, std::size_t N>
requires std::is_enum_v<E>
constexpr Type<E> enumeration(std::string_view name, const VariantDesc (&variants)[N],
                              EnumOptions options = EnumOptions{}) {
  return enumeration<E>(name, variants, internal::plain_enum_ops<E>, options);
}

using Status = std::expected<void, Error>;

// Reads one whole document of JSON text as `type` into `*out` (an object of the described
// C++ type). Only white space may follow the value.
Status decode_text(std::string_view text, const TypeDesc& type, void* out);
// Reads an already parsed value (also command arguments) as `type` into `*out`.
Status decode_value(const Value& value, const TypeDesc& type, void* out);
// Writes `*in` as `type`.
void encode(Writer& w, const TypeDesc& type, const void* in);

// Typed forms of the above. On failure nothing partial is returned.
template <class T>
std::expected<T, Error> from_text(std::string_view text, const Type<T>& type) {
  T out{};
  if (auto s = decode_text(text, type.desc, &out); !s) return std::unexpected(std::move(s.error()));
  return out;
}
template <class T>
std::expected<T, Error> from_value(const Value& value, const Type<T>& type) {
  T out{};
  if (auto s = decode_value(value, type.desc, &out); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return out;
}
// Command arguments arrive as parsed values and read exactly like them.
template <class T>
std::expected<T, Error> from_args(const Value& value, const Type<T>& type) {
  return from_value(value, type);
}

template <class T>
void write(Writer& w, const Type<T>& type, const T& value) {
  encode(w, type.desc, &value);
}
template <class T>
std::expected<std::string, WriteError> to_text(const T& value, const Type<T>& type,
                                               Layout layout = Layout::compact) {
  std::string out;
  Writer w(out, layout);
  encode(w, type.desc, &value);
  if (auto done = w.finish(); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace kovrin::json
