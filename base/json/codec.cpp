// The reading and writing engine behind the descriptors. Two readers share the rules: one
// over JSON text (positions, repeated keys, nesting limit) and one over parsed values. Where a
// rule needs a value before its meaning is known (the content of a tagged variant), the text
// reader buffers it as a tree and hands it to the value reader in "buffered" mode, whose
// length errors count the elements it took.
#include "base/json/codec.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/json/internal.hpp"

namespace kovrin::json {
namespace {

using internal::Number;
using internal::TextReader;

// Both Status and std::expected<int, Error> can be built from the result, so one helper serves
// functions of either return type.
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Only the wording of errors depends on this. The content of a struct variant is described by a
// record of its own, and the flag keeps messages from calling it a plain struct.
std::string record_expecting(const TypeDesc& t) {
  return fmt::format("{} {}", t.struct_variant ? "struct variant" : "struct", t.name);
}

// Used when an array is too short for a record; it names the full field count, including fields
// that have defaults and could have been left out.
std::string record_length_expecting(const TypeDesc& t) {
  return fmt::format("{} with {}", record_expecting(t), internal::elements(t.field_count));
}

// The external style leaves the switch for the plain wording at the end. There is no default
// label, so a compiler can warn when a new style is not handled here.
std::string enum_expecting(const TypeDesc& t) {
  switch (t.style) {
    case EnumStyle::adjacent:
      return fmt::format("adjacently tagged enum {}", t.name);
    case EnumStyle::internal:
      return fmt::format("internally tagged enum {}", t.name);
    case EnumStyle::untagged:
      return fmt::format("untagged enum {}", t.name);
    case EnumStyle::external:
      break;
  }
  return fmt::format("enum {}", t.name);
}

// `error_name` replaces `name` in the message when it is set, so the text may show another name
// than the one that appears in the JSON.
std::string unit_variant_expecting(const TypeDesc& t, int idx) {
  const VariantDesc& v = t.variants[idx];
  return fmt::format("unit variant {}::{}", t.name, v.error_name.empty() ? v.name : v.error_name);
}

// Tells the three shapes of a variant apart together with the null check: no content is a unit
// variant, a record marked `struct_variant` is a struct variant, and other content counts as a
// newtype variant.
bool is_struct_variant(const VariantDesc& v) {
  return v.content != nullptr && v.content->kind == Kind::record && v.content->struct_variant;
}

// Names must match exactly, and the first match wins. Without a match the result is the type's
// fallback index; callers take a negative result as "unknown", so a type with a fallback of 0 or
// more never reports an unknown variant.
int find_variant(const TypeDesc& t, std::string_view name) {
  for (std::size_t i = 0; i < t.variant_count; ++i) {
    if (t.variants[i].name == name) return static_cast<int>(i);
  }
  return t.fallback;
}

// Lists the names as they are matched in JSON, in table order, and not the `error_name` forms.
Error unknown_variant(const TypeDesc& t, std::string_view name) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < t.variant_count; ++i) names.push_back(t.variants[i].name);
  return internal::unknown_variant(name, names);
}

// The pointer must lead into `t.fields` itself: callers subtract the start of the table from it to
// get the field's index in their `seen` flags.
const FieldDesc* find_field(const TypeDesc& t, std::string_view key) {
  for (std::size_t i = 0; i < t.field_count; ++i) {
    if (t.fields[i].key == key) return &t.fields[i];
  }
  return nullptr;
}

// After a record's members: the first required field that never came.
Status check_missing(const TypeDesc& t, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < t.field_count; ++i) {
    const FieldDesc& f = t.fields[i];
    // An absent field with a default, or of optional type, keeps what `record_ops->reset` gave it.
    // That is why both record_fields functions reset the record before they read members.
    if (!seen[i] && !f.has_default && f.type->kind != Kind::optional) {
      return fail(internal::missing_field(f.key));
    }
  }
  return {};
}

// `out` must point to an object of exactly the type that `t.kind` names, as the casts below check
// nothing. An integer is first compared with the limits of its target and only then narrowed, so a
// value that does not fit is refused and never truncated.
Status store_number(const TypeDesc& t, const Number& n, void* out) {
  // Floating targets take integers as well, rounded where a double has too few digits:
  // 9007199254740993 is stored as 9007199254740992.
  const double as_double = n.kind == Number::Kind::floating  ? n.f
                           : n.kind == Number::Kind::integer ? static_cast<double>(n.i)
                                                             : static_cast<double>(n.u);
  if (t.kind == Kind::f64) {
    *static_cast<double*>(out) = as_double;
    return {};
  }
  if (t.kind == Kind::f32) {
    *static_cast<float*>(out) = static_cast<float>(as_double);
    return {};
  }
  // From here on the target is an integer. A floating number is refused even when its value is
  // whole, and as a wrong type rather than a value out of range.
  if (n.kind == Number::Kind::floating) return fail(internal::invalid_type(describe(n), t.name));
  // The unsigned kinds leave `min` at 0, which is what makes every negative number fail the range
  // test for them.
  std::int64_t min = 0;
  std::uint64_t max = 0;
  switch (t.kind) {
    case Kind::i8:
      min = INT8_MIN;
      max = INT8_MAX;
      break;
    case Kind::i16:
      min = INT16_MIN;
      max = INT16_MAX;
      break;
    case Kind::i32:
      min = INT32_MIN;
      max = INT32_MAX;
      break;
    case Kind::i64:
      min = INT64_MIN;
      max = INT64_MAX;
      break;
    case Kind::u8:
      max = UINT8_MAX;
      break;
    case Kind::u16:
      max = UINT16_MAX;
      break;
    case Kind::u32:
      max = UINT32_MAX;
      break;
    default:
      max = UINT64_MAX;
      break;
  }
  // The sign is tested before the cast, since a negative number cast to unsigned would become huge
  // and look too large. For i8, -5 passes: it is at least -128 and negative. For u8, -5 fails
  // against `min` 0, and 300 fails against `max` 255.
  const bool fits = n.kind == Number::Kind::unsigned_integer
                        ? n.u <= max
                        : n.i >= min && (n.i < 0 || static_cast<std::uint64_t>(n.i) <= max);
  if (!fits) return fail(internal::invalid_value(describe(n), t.name));
  // The range test has passed, so for the signed and the narrower kinds this conversion keeps the
  // value.
  const std::int64_t s = n.kind == Number::Kind::integer ? n.i : static_cast<std::int64_t>(n.u);
  switch (t.kind) {
    case Kind::i8:
      *static_cast<std::int8_t*>(out) = static_cast<std::int8_t>(s);
      break;
    case Kind::i16:
      *static_cast<std::int16_t*>(out) = static_cast<std::int16_t>(s);
      break;
    case Kind::i32:
      *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(s);
      break;
    case Kind::i64:
      *static_cast<std::int64_t*>(out) = s;
      break;
    case Kind::u8:
      *static_cast<std::uint8_t*>(out) = static_cast<std::uint8_t>(s);
      break;
    case Kind::u16:
      *static_cast<std::uint16_t*>(out) = static_cast<std::uint16_t>(s);
      break;
    case Kind::u32:
      *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(s);
      break;
    // u64 takes its value from `n` directly, because `s` cannot represent numbers above INT64_MAX.
    default:
      *static_cast<std::uint64_t*>(out) =
          n.kind == Number::Kind::integer ? static_cast<std::uint64_t>(n.i) : n.u;
      break;
  }
  return {};
}

// Whatever is not one of the two integer kinds is read as a double, so the caller must have
// checked is_number() first, as decode does. The initializers follow the order kind, u, i, f.
Number number_of(const Value& v) {
  switch (v.kind()) {
    case ValueKind::integer:
      return {Number::Kind::integer, 0, v.as_int(), 0};
    case ValueKind::unsigned_integer:
      return {Number::Kind::unsigned_integer, v.as_uint(), 0, 0};
    default:
      return {Number::Kind::floating, 0, 0, v.as_double()};
  }
}

// A buffered tree keeps repeated keys for the records that refuse them; a free-form value
// read from it keeps, like the reader, the first place and the last value of each key.
Value without_repeats(const Value& v) {
  // Works through nested arrays and objects too. For example {"a":1,"b":2,"a":3} becomes
  // {"a":3,"b":2}.
  if (v.is_array()) {
    Array items;
    for (const Value& e : v.as_array()) items.push_back(without_repeats(e));
    return Value(std::move(items));
  }
  if (!v.is_object()) return v;
  Value out = Object{};
  for (const Member& m : v.as_object()) out.set(m.key, without_repeats(m.value));
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading parsed values.

class ValueDecoder {
 public:
  // `buffered`: the value was taken whole from JSON text before its type was known.
  explicit ValueDecoder(bool buffered) : buffered_(buffered) {}

  // After a failure `out` may be half written: containers are cleared and records reset before
  // their parts are read, and nothing is rolled back.
  Status decode(const TypeDesc& t, const Value& v, void* out);
  // This function and the next two are public because TextDecoder enters here directly, once it
  // has buffered the content of a variant.
  Status adjacent_content(const TypeDesc& t, int idx, const Value& v, void* out);
  Status internal_variant(const TypeDesc& t, int idx, const Value& content, void* out);
  Status untagged(const TypeDesc& t, const Value& v, void* out);

 private:
  Status record(const TypeDesc& t, const Value& v, void* out);
  Status record_fields(const TypeDesc& t, const Object& members, void* out);
  Status record_elements(const TypeDesc& t, const Array& items, void* out);
  Status too_long(std::size_t length, std::size_t used);
  std::expected<int, Error> variant_identifier(const TypeDesc& t, const Value& v);
  Status external(const TypeDesc& t, const Value& v, void* out);
  Status adjacent(const TypeDesc& t, const Value& v, void* out);
  Status internal(const TypeDesc& t, const Value& v, void* out);

  // Changes four things: the wording of too_long, whether an empty object may stand for a unit
  // variant's content, whether an array may fill a struct variant in the external style, and
  // whether repeated keys are dropped from free-form values. Nested decode calls on the same
  // object inherit it.
  bool buffered_;
};

// `length` is what the input holds and `used` what the type could take. Five elements for three
// fields report length 5 in both modes; only buffered mode also names the three.
Status ValueDecoder::too_long(std::size_t length, std::size_t used) {
  if (buffered_) {
    return fail(internal::invalid_length(length, internal::elements(used) + " in sequence"));
  }
  return fail(internal::invalid_length(length, "fewer elements in array"));
}

Status ValueDecoder::decode(const TypeDesc& t, const Value& v, void* out) {
  switch (t.kind) {
    case Kind::boolean:
      if (!v.is_bool()) return fail(internal::invalid_type(internal::describe(v), t.name));
      *static_cast<bool*>(out) = v.as_bool();
      return {};
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64:
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
    case Kind::f32:
    case Kind::f64:
      if (!v.is_number()) return fail(internal::invalid_type(internal::describe(v), t.name));
      return store_number(t, number_of(v), out);
    case Kind::string:
      if (!v.is_string()) return fail(internal::invalid_type(internal::describe(v), t.name));
      *static_cast<std::string*>(out) = v.as_string();
      return {};
    case Kind::optional:
      // Null is settled before `emplace`, so for an optional inside an optional a null always
      // empties the outer one.
      if (v.is_null()) {
        t.optional_ops->reset(out);
        return {};
      }
      return decode(*t.inner, v, t.optional_ops->emplace(out));
    case Kind::sequence:
      if (!v.is_array()) return fail(internal::invalid_type(internal::describe(v), t.name));
      // Clearing first makes the result depend on the input alone, not on what the target held
      // before.
      t.sequence_ops->clear(out);
      for (const Value& e : v.as_array()) {
        // Each new element is appended first and then filled in place. Its address is used before
        // the next append, so it does not matter if the container moves its elements as it grows.
        if (auto s = decode(*t.inner, e, t.sequence_ops->append(out)); !s) return s;
      }
      return {};
    case Kind::map:
      if (!v.is_object()) return fail(internal::invalid_type(internal::describe(v), t.name));
      t.map_ops->clear(out);
      for (const Member& m : v.as_object()) {
        // Unlike a record, a map does not refuse a repeated key: each value is decoded into
        // whatever slot `map_ops` gives for its key.
        if (auto s = decode(*t.inner, m.value, t.map_ops->slot(out, m.key)); !s) return s;
      }
      return {};
    case Kind::record:
      return record(t, v, out);
    case Kind::enumeration:
      switch (t.style) {
        case EnumStyle::external:
          return external(t, v, out);
        case EnumStyle::adjacent:
          return adjacent(t, v, out);
        case EnumStyle::internal:
          return internal(t, v, out);
        case EnumStyle::untagged:
          return untagged(t, v, out);
      }
      return {};
    case Kind::value:
      *static_cast<Value*>(out) = buffered_ ? without_repeats(v) : v;
      return {};
  }
  return {};
}

// A record may also be written as an array with its fields in table order, unless the type is
// marked `objects_only`.
Status ValueDecoder::record(const TypeDesc& t, const Value& v, void* out) {
  if (v.is_object()) return record_fields(t, v.as_object(), out);
  if (v.is_array() && !t.objects_only) return record_elements(t, v.as_array(), out);
  return fail(internal::invalid_type(internal::describe(v), record_expecting(t)));
}

Status ValueDecoder::record_fields(const TypeDesc& t, const Object& members, void* out) {
  t.record_ops->reset(out);
  std::vector<bool> seen(t.field_count, false);
  for (const Member& m : members) {
    const FieldDesc* f = find_field(t, m.key);
    // Unknown keys are passed over without an error, even when they occur twice; only known fields
    // are checked for repeats.
    if (f == nullptr) continue;
    const auto i = static_cast<std::size_t>(f - t.fields);
    // Checked before decoding, so a second occurrence reports the repeat even if its value is
    // malformed as well.
    if (seen[i]) return fail(internal::duplicate_field(f->key));
    seen[i] = true;
    if (auto s = decode(*f->type, m.value, f->member(out)); !s) return s;
  }
  return check_missing(t, seen);
}

Status ValueDecoder::record_elements(const TypeDesc& t, const Array& items, void* out) {
  t.record_ops->reset(out);
  std::size_t used = 0;
  for (std::size_t i = 0; i < t.field_count; ++i) {
    const FieldDesc& f = t.fields[i];
    // Once the elements run out, the remaining fields need a default. With fields a, b (default)
    // and c, the array [1] fills a, skips b and fails at c with length 2. An optional field
    // without a default fails here too, although check_missing lets it be absent from an object.
    if (used == items.size()) {
      if (f.has_default) continue;
      return fail(internal::invalid_length(i, record_length_expecting(t)));
    }
    if (auto s = decode(*f.type, items[used], f.member(out)); !s) return s;
    ++used;
  }
  // Reached with elements to spare only when every field has been filled, so `used` is then the
  // field count.
  if (used < items.size()) return too_long(items.size(), used);
  return {};
}

// Success always carries an index of 0 or more, which lets callers use -1 for "no tag yet".
std::expected<int, Error> ValueDecoder::variant_identifier(const TypeDesc& t, const Value& v) {
  if (!v.is_string()) {
    return fail(internal::invalid_type(internal::describe(v), "variant identifier"));
  }
  const int idx = find_variant(t, v.as_string());
  if (idx < 0) return fail(unknown_variant(t, v.as_string()));
  return idx;
}

// A variant comes either as a bare string, which leaves `content` null, or as an object whose
// single key is the name and whose value is the content.
Status ValueDecoder::external(const TypeDesc& t, const Value& v, void* out) {
  std::string_view name;
  const Value* content = nullptr;
  if (v.is_object() && t.names_only) {
    return fail(internal::invalid_type(internal::describe(v), "a string"));
  } else if (v.is_object()) {
    const Object& members = v.as_object();
    // An empty object and one with several members get the same error, and with a repeated key
    // both members count.
    if (members.size() != 1) return fail(internal::invalid_value("map", "map with a single key"));
    name = members[0].key;
    content = &members[0].value;
  } else if (v.is_string()) {
    name = v.as_string();
  } else {
    return fail(internal::invalid_type(internal::describe(v), "string or map"));
  }
  const int idx = find_variant(t, name);
  if (idx < 0) return fail(unknown_variant(t, name));
  const VariantDesc& variant = t.variants[idx];
  // Switches the target to this variant and gives the place for its content. It happens before the
  // content is checked, so a failed read can leave the new variant selected.
  void* slot = t.enum_ops->select(out, idx);
  if (variant.content == nullptr) {
    // For a unit variant X, the string "X" and the object {"X":null} mean the same.
    if (content == nullptr || content->is_null()) return {};
    // A buffered empty object also stands for "nothing".
    if (buffered_ && content->is_object() && content->as_object().empty()) return {};
    return fail(internal::invalid_type(internal::describe(*content), "unit"));
  }
  const bool struct_variant = is_struct_variant(variant);
  // A bare string named a variant that needs content; the message says which shape was wanted.
  if (content == nullptr) {
    return fail(internal::invalid_type("unit variant",
                                       struct_variant ? "struct variant" : "newtype variant"));
  }
  if (struct_variant) {
    // Calls the record functions directly instead of going through record(), because here an array
    // is accepted only in buffered mode and the error names no type.
    if (content->is_object()) return record_fields(*variant.content, content->as_object(), slot);
    if (buffered_ && content->is_array()) {
      return record_elements(*variant.content, content->as_array(), slot);
    }
    return fail(internal::invalid_type(internal::describe(*content), "struct variant"));
  }
  return decode(*variant.content, *content, slot);
}

// Shared by both readers, so that content which arrived before its tag is judged by the same table
// as content in the usual order. A unit variant accepts null and nothing else.
Status ValueDecoder::adjacent_content(const TypeDesc& t, int idx, const Value& v, void* out) {
  const VariantDesc& variant = t.variants[idx];
  void* slot = t.enum_ops->select(out, idx);
  if (variant.content == nullptr) {
    if (v.is_null()) return {};
    return fail(internal::invalid_type(internal::describe(v), unit_variant_expecting(t, idx)));
  }
  return decode(*variant.content, v, slot);
}

// What an adjacently tagged object lacks when its content key never came.
Status missing_content(const TypeDesc& t, int idx, void* out) {
  const VariantDesc& variant = t.variants[idx];
  void* slot = t.enum_ops->select(out, idx);
  // A unit variant needs no content, and an optional one becomes empty. For other variants the
  // absent key is an error, so with the tag key "t" the object {"t":"X"} is complete only in those
  // two cases.
  if (variant.content == nullptr) return {};
  if (variant.content->kind == Kind::optional) {
    variant.content->optional_ops->reset(slot);
    return {};
  }
  return fail(internal::missing_field(t.content));
}

Status ValueDecoder::adjacent(const TypeDesc& t, const Value& v, void* out) {
  if (v.is_array()) {
    const Array& items = v.as_array();
    if (items.empty()) return fail(internal::invalid_length(0, enum_expecting(t)));
    auto idx = variant_identifier(t, items[0]);
    if (!idx) return fail(std::move(idx.error()));
    // The array form is stricter than the object form: even a unit variant needs its second
    // element, as in ["X",null].
    if (items.size() == 1) return fail(internal::invalid_length(1, enum_expecting(t)));
    if (auto s = adjacent_content(t, *idx, items[1], out); !s) return s;
    // Tested after the content has been read, so an error in the content is reported ahead of
    // surplus elements.
    if (items.size() > 2) return too_long(items.size(), 2);
    return {};
  }
  if (!v.is_object()) return fail(internal::invalid_type(internal::describe(v), enum_expecting(t)));

  enum Key { kTag, kContent, kNone };
  const Object& members = v.as_object();
  std::size_t k = 0;
  const Value* last = nullptr;
  // Walks on from where the last call stopped and skips keys that are neither tag nor content.
  // `last` is the value of the key just found; after kNone it may point at a skipped member, so it
  // must not be read then.
  auto next_relevant = [&]() {
    while (k < members.size()) {
      const Member& m = members[k++];
      last = &m.value;
      if (m.key == t.tag) return kTag;
      if (m.key == t.content) return kContent;
    }
    return kNone;
  };
  const Key first = next_relevant();
  if (first == kNone) return fail(internal::missing_field(t.tag));
  if (first == kTag) {
    auto idx = variant_identifier(t, *last);
    if (!idx) return fail(std::move(idx.error()));
    // The second relevant key decides: the content is decoded at once, another tag is a repeat,
    // and the end of the object leaves the matter to missing_content.
    const Key second = next_relevant();
    if (second == kTag) return fail(internal::duplicate_field(t.tag));
    if (second == kNone) return missing_content(t, *idx, out);
    if (auto s = adjacent_content(t, *idx, *last, out); !s) return s;
  } else {
    // The content came first: it is read once the tag is known, as buffered content.
    const Value* content = last;
    const Key second = next_relevant();
    if (second == kContent) return fail(internal::duplicate_field(t.content));
    if (second == kNone) return fail(internal::missing_field(t.tag));
    auto idx = variant_identifier(t, *last);
    if (!idx) return fail(std::move(idx.error()));
    // A new decoder is needed because this one may not be in buffered mode. The order of keys can
    // therefore matter: for a nested external enum with unit variant X, the content {"X":{}} is
    // accepted here but refused by an unbuffered decoder when the tag comes first.
    if (auto s = ValueDecoder(true).adjacent_content(t, *idx, *content, out); !s) return s;
  }
  // Tag and content have both been seen by now, so any further relevant key is a repeat. The
  // target has already been written when this fails.
  const Key rest = next_relevant();
  if (rest == kTag) return fail(internal::duplicate_field(t.tag));
  if (rest == kContent) return fail(internal::duplicate_field(t.content));
  return {};
}

// `content` is what remains once the tag has been taken out: the other members of the object, or
// the elements after the first.
Status ValueDecoder::internal_variant(const TypeDesc& t, int idx, const Value& content, void* out) {
  const VariantDesc& variant = t.variants[idx];
  void* slot = t.enum_ops->select(out, idx);
  if (variant.content == nullptr) {
    // The other members of a unit variant are ignored; further array elements are not.
    if (content.is_array() && !content.as_array().empty()) {
      return fail(internal::invalid_length(content.as_array().size(), "0 elements in sequence"));
    }
    return {};
  }
  // Buffered mode is used even when this decoder is unbuffered, since the content is a regrouped
  // tree and not the value as it was given.
  return ValueDecoder(true).decode(*variant.content, content, slot);
}

Status ValueDecoder::internal(const TypeDesc& t, const Value& v, void* out) {
  if (v.is_array()) {
    const Array& items = v.as_array();
    if (items.empty()) return fail(internal::missing_field(t.tag));
    auto idx = variant_identifier(t, items[0]);
    if (!idx) return fail(std::move(idx.error()));
    // Later elements move down by one: ["X",1,2] hands on [1,2], so lengths in errors from there
    // do not count the tag.
    return internal_variant(t, *idx, Value(Array(items.begin() + 1, items.end())), out);
  }
  if (!v.is_object()) return fail(internal::invalid_type(internal::describe(v), enum_expecting(t)));
  int idx = -1;
  Object rest;
  // The whole object is walked before anything is decoded, so the tag may stand at any place among
  // the members.
  for (const Member& m : v.as_object()) {
    if (m.key == t.tag) {
      // `idx` doubles as the "tag seen" flag, which works because a found index is never negative.
      if (idx >= 0) return fail(internal::duplicate_field(t.tag));
      auto found = variant_identifier(t, m.value);
      if (!found) return fail(std::move(found.error()));
      idx = *found;
    } else {
      // Appended as they come, without merging, so that a repeated key is still there for
      // record_fields to refuse.
      rest.push_back(m);
    }
  }
  if (idx < 0) return fail(internal::missing_field(t.tag));
  return internal_variant(t, idx, Value(std::move(rest)), out);
}

Status ValueDecoder::untagged(const TypeDesc& t, const Value& v, void* out) {
  // Variants are tried in table order and the first that decodes wins, so where two could accept
  // the same input the earlier one hides the later.
  for (std::size_t i = 0; i < t.variant_count; ++i) {
    const VariantDesc& variant = t.variants[i];
    // Selected anew for each try, so what a failed attempt wrote belongs to a variant that is no
    // longer the chosen one.
    void* slot = t.enum_ops->select(out, static_cast<int>(i));
    if (variant.content == nullptr) {
      if (v.is_null()) return {};
      continue;
    }
    // The error of a single attempt is dropped; if none succeeds, one general message is returned.
    // `v` is only read, so each attempt starts from the same input.
    if (ValueDecoder(true).decode(*variant.content, v, slot)) return {};
  }
  return fail(
      internal::custom(fmt::format("data did not match any variant of untagged enum {}", t.name)));
}

// ---------------------------------------------------------------------------------------
// Reading JSON text.

class TextDecoder {
 public:
  // Keeps just a reference. Position and nesting depth live in the reader, which must outlive this
  // object.
  explicit TextDecoder(TextReader& r) : r_(r) {}

  Status decode(const TypeDesc& t, void* out);

 private:
  // For errors made without the reader's help, such as a number out of range: the reader gets the
  // chance to add the position. An error may pass through here several times on its way out of
  // nested containers.
  Status fixed(Status s) {
    if (!s) r_.fix(s.error());
    return s;
  }
  // Steps into an array (object) at the reader, runs `body` over its elements (members),
  // then reads the closing bracket; the body's error wins over the bracket's.
  template <class F>
  Status in_array(F body) {
    // `enter` comes before the bracket is taken, and when it refuses, nothing has been consumed
    // and `leave` is not called.
    if (auto e = r_.enter(); !e) return e;
    r_.eat();
    // The error is held back rather than returned at once, so that `leave` runs in either case and
    // the depth stays balanced. The body must leave the closing bracket unread.
    Status ret = body();
    r_.leave();
    if (auto end = r_.end_seq(); ret && !end) ret = end;
    return ret;
  }
  template <class F>
  Status in_object(F body) {
    // Follows the same order as in_array, with end_map for the closing brace.
    if (auto e = r_.enter(); !e) return e;
    r_.eat();
    Status ret = body();
    r_.leave();
    if (auto end = r_.end_map(); ret && !end) ret = end;
    return ret;
  }
  Status eof_value() { return fail(r_.peek_error(internal::kEofWhileParsingValue)); }

  Status boolean(const TypeDesc& t, void* out);
  Status number(const TypeDesc& t, void* out);
  Status string(const TypeDesc& t, void* out);
  Status optional(const TypeDesc& t, void* out);
  Status sequence(const TypeDesc& t, void* out);
  Status map(const TypeDesc& t, void* out);
  Status record(const TypeDesc& t, void* out);
  Status record_fields(const TypeDesc& t, void* out);
  Status record_elements(const TypeDesc& t, void* out);
  std::expected<int, Error> variant_identifier(const TypeDesc& t);
  Status unit();
  // Any value where only null is wanted (`null_ok`) or nothing but an array or object.
  Status any_refused(std::string_view expecting, bool null_ok);
  // Also reached for enums nested in other types, so it has to leave the reader just behind the
  // value it took.
  Status external(const TypeDesc& t, void* out);
  Status adjacent(const TypeDesc& t, void* out);
  Status adjacent_fields(const TypeDesc& t, void* out);
  Status adjacent_elements(const TypeDesc& t, void* out);
  Status adjacent_content(const TypeDesc& t, int idx, void* out);
  Status internal(const TypeDesc& t, void* out);
  Status untagged(const TypeDesc& t, void* out);

  TextReader& r_;
};

Status TextDecoder::decode(const TypeDesc& t, void* out) {
  switch (t.kind) {
    case Kind::boolean:
      return boolean(t, out);
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64:
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
    case Kind::f32:
    case Kind::f64:
      return number(t, out);
    case Kind::string:
      return string(t, out);
    case Kind::optional:
      return optional(t, out);
    case Kind::sequence:
      return sequence(t, out);
    case Kind::map:
      return map(t, out);
    case Kind::record:
      return record(t, out);
    case Kind::enumeration:
      switch (t.style) {
        case EnumStyle::external:
          return external(t, out);
        case EnumStyle::adjacent:
          return adjacent(t, out);
        case EnumStyle::internal:
          return internal(t, out);
        case EnumStyle::untagged:
          return untagged(t, out);
      }
      return {};
    case Kind::value:
      return r_.parse_any(*static_cast<Value*>(out), internal::Repeats::replace);
  }
  return {};
}

Status TextDecoder::boolean(const TypeDesc& t, void* out) {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  if (c == 't' || c == 'f') {
    r_.eat();
    // The first letter is already consumed, so only the rest of the word is compared.
    if (auto s = r_.parse_ident(c == 't' ? "rue" : "alse"); !s) return s;
    *static_cast<bool*>(out) = c == 't';
    return {};
  }
  return fail(r_.peek_invalid_type(t.name));
}

Status TextDecoder::number(const TypeDesc& t, void* out) {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  if (c == '-' || (c >= '0' && c <= '9')) {
    const bool positive = c != '-';
    // The minus sign is taken here and passed on as a flag; parse_number is called with the first
    // digit still unread when there is no sign.
    if (!positive) r_.eat();
    Number n;
    if (auto s = r_.parse_number(positive, n); !s) return s;
    // store_number knows nothing of the text, so its errors go through `fixed`; those of
    // parse_number are returned as they come.
    return fixed(store_number(t, n, out));
  }
  return fail(r_.peek_invalid_type(t.name));
}

Status TextDecoder::string(const TypeDesc& t, void* out) {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  if (c == '"') {
    // The opening quote must be gone before parse_string is called. The text is written straight
    // into the target string.
    r_.eat();
    return r_.parse_string(*static_cast<std::string*>(out));
  }
  return fail(r_.peek_invalid_type(t.name));
}

Status TextDecoder::optional(const TypeDesc& t, void* out) {
  // No other JSON value begins with n, so one character is enough to decide, and a misspelt null
  // fails in parse_ident. End of input falls through to the inner type, which reports it.
  if (r_.skip_ws() == 'n') {
    r_.eat();
    if (auto s = r_.parse_ident("ull"); !s) return s;
    t.optional_ops->reset(out);
    return {};
  }
  return decode(*t.inner, t.optional_ops->emplace(out));
}

Status TextDecoder::sequence(const TypeDesc& t, void* out) {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  if (c != '[') return fail(r_.peek_invalid_type(t.name));
  return fixed(in_array([&]() -> Status {
    t.sequence_ops->clear(out);
    // One flag serves the whole array and goes into every has_next_element call. A new flag per
    // element would lose the difference between the first element and those that follow a comma.
    bool first = true;
    for (;;) {
      auto more = r_.has_next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if (auto s = decode(*t.inner, t.sequence_ops->append(out)); !s) return s;
    }
  }));
}

Status TextDecoder::map(const TypeDesc& t, void* out) {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  if (c != '{') return fail(r_.peek_invalid_type(t.name));
  return fixed(in_object([&]() -> Status {
    t.map_ops->clear(out);
    bool first = true;
    // One buffer is reused for all keys of this map. Its text is needed only until `slot` has been
    // called; nested maps have buffers of their own.
    std::string key;
    for (;;) {
      auto more = r_.next_key(first, key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if (auto s = r_.parse_object_colon(); !s) return s;
      if (auto s = decode(*t.inner, t.map_ops->slot(out, key)); !s) return s;
    }
  }));
}

Status TextDecoder::record(const TypeDesc& t, void* out) {
  // The opening character alone picks the form, so the value is decoded as it is read and never
  // buffered.
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  if (c == '[' && !t.objects_only) return fixed(in_array([&] { return record_elements(t, out); }));
  if (c == '{') return fixed(in_object([&] { return record_fields(t, out); }));
  return fail(r_.peek_invalid_type(record_expecting(t)));
}

Status TextDecoder::record_fields(const TypeDesc& t, void* out) {
  t.record_ops->reset(out);
  std::vector<bool> seen(t.field_count, false);
  bool first = true;
  std::string key;
  for (;;) {
    auto more = r_.next_key(first, key);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    const FieldDesc* f = find_field(t, key);
    // The value of an unknown key still has to be read past, or the next next_key call would begin
    // at its colon.
    if (f == nullptr) {
      if (auto s = r_.parse_object_colon(); !s) return s;
      if (auto s = r_.ignore_value(); !s) return s;
      continue;
    }
    const auto i = static_cast<std::size_t>(f - t.fields);
    // A repeat is reported before the colon and the second value are read.
    if (seen[i]) return fail(internal::duplicate_field(f->key));
    seen[i] = true;
    if (auto s = r_.parse_object_colon(); !s) return s;
    if (auto s = decode(*f->type, f->member(out)); !s) return s;
  }
  return check_missing(t, seen);
}

Status TextDecoder::record_elements(const TypeDesc& t, void* out) {
  t.record_ops->reset(out);
  bool first = true;
  for (std::size_t i = 0; i < t.field_count; ++i) {
    const FieldDesc& f = t.fields[i];
    auto more = r_.has_next_element(first);
    if (!more) return fail(std::move(more.error()));
    // After the closing bracket is met, the remaining fields only need a default. The bracket
    // stays unread for in_array, so the same question can be put again for each of them.
    if (!*more) {
      if (f.has_default) continue;
      return fail(internal::invalid_length(i, record_length_expecting(t)));
    }
    if (auto s = decode(*f.type, f.member(out)); !s) return s;
  }
  // Surplus elements are not looked at here; they are met by end_seq when in_array closes the
  // array.
  return {};
}

std::expected<int, Error> TextDecoder::variant_identifier(const TypeDesc& t) {
  const int c = r_.skip_ws();
  if (c < 0) return fail(r_.peek_error(internal::kEofWhileParsingValue));
  if (c != '"') return fail(r_.peek_invalid_type("variant identifier"));
  r_.eat();
  std::string name;
  if (auto s = r_.parse_string(name); !s) return fail(std::move(s.error()));
  const int idx = find_variant(t, name);
  if (idx < 0) {
    Error e = unknown_variant(t, name);
    // The name has been read completely by now, so the position is taken behind the string.
    r_.fix(e);
    return fail(std::move(e));
  }
  return idx;
}

Status TextDecoder::unit() {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  if (c == 'n') {
    r_.eat();
    return r_.parse_ident("ull");
  }
  return fail(r_.peek_invalid_type("unit"));
}

// Arrays and objects are entered with a body that fails at once, so the error names the kind of
// value found and not a character. With `null_ok` unset, null is refused like other plain values.
Status TextDecoder::any_refused(std::string_view expecting, bool null_ok) {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  if (c == 'n' && null_ok) {
    r_.eat();
    return r_.parse_ident("ull");
  }
  if (c == '[') {
    return fixed(
        in_array([&] { return Status(fail(internal::invalid_type("sequence", expecting))); }));
  }
  if (c == '{') {
    return fixed(in_object([&] { return Status(fail(internal::invalid_type("map", expecting))); }));
  }
  return fail(r_.peek_invalid_type(expecting));
}

Status TextDecoder::external(const TypeDesc& t, void* out) {
  const int c = r_.skip_ws();
  if (c == '{' && t.names_only) return fail(r_.peek_invalid_type("a string"));
  if (c == '{') {
    // Done by hand and not with in_object because the object must hold exactly one member: after
    // its value nothing but the closing brace is accepted.
    if (auto e = r_.enter(); !e) return e;
    r_.eat();
    auto idx = variant_identifier(t);
    if (!idx) return fail(std::move(idx.error()));
    if (auto s = r_.parse_object_colon(); !s) return s;
    const VariantDesc& variant = t.variants[*idx];
    void* slot = t.enum_ops->select(out, *idx);
    // A unit variant takes only null here. The empty object that buffered content may use in its
    // place is refused in text read directly.
    if (auto s = variant.content == nullptr ? unit() : decode(*variant.content, slot); !s) return s;
    r_.leave();
    const int d = r_.skip_ws();
    if (d == '}') {
      r_.eat();
      return {};
    }
    // For {"A":1,"B":2} the reader stops at the comma and reports that character; if the text ends
    // there, the unclosed object is reported.
    return fail(r_.error(d >= 0 ? internal::kExpectedSomeValue : internal::kEofWhileParsingObject));
  }
  if (c == '"') {
    auto idx = variant_identifier(t);
    if (!idx) return fail(std::move(idx.error()));
    const VariantDesc& variant = t.variants[*idx];
    t.enum_ops->select(out, *idx);
    if (variant.content == nullptr) return {};
    // Made without a position; decode_text or an enclosing container adds it.
    return fail(internal::invalid_type(
        "unit variant", is_struct_variant(variant) ? "struct variant" : "newtype variant"));
  }
  if (c < 0) return eof_value();
  return fail(r_.peek_error(internal::kExpectedSomeValue));
}

Status TextDecoder::adjacent(const TypeDesc& t, void* out) {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  // Syntax is checked while the variant is decoded, so the target can already be filled when a
  // later part of the same array or object turns out to be malformed.
  if (c == '[') return fixed(in_array([&] { return adjacent_elements(t, out); }));
  if (c == '{') return fixed(in_object([&] { return adjacent_fields(t, out); }));
  return fail(r_.peek_invalid_type(enum_expecting(t)));
}

Status TextDecoder::adjacent_content(const TypeDesc& t, int idx, void* out) {
  const VariantDesc& variant = t.variants[idx];
  void* slot = t.enum_ops->select(out, idx);
  // Null is the only content a unit variant allows, and other kinds are refused with the variant's
  // name in the message.
  if (variant.content == nullptr) return any_refused(unit_variant_expecting(t, idx), true);
  return decode(*variant.content, slot);
}

Status TextDecoder::adjacent_elements(const TypeDesc& t, void* out) {
  bool first = true;
  auto more = r_.has_next_element(first);
  if (!more) return fail(std::move(more.error()));
  if (!*more) return fail(internal::invalid_length(0, enum_expecting(t)));
  auto idx = variant_identifier(t);
  if (!idx) return fail(std::move(idx.error()));
  // Asking again with the same flag moves past the comma. A third element is not handled here but
  // met by end_seq in in_array.
  more = r_.has_next_element(first);
  if (!more) return fail(std::move(more.error()));
  if (!*more) return fail(internal::invalid_length(1, enum_expecting(t)));
  return adjacent_content(t, *idx, out);
}

Status TextDecoder::adjacent_fields(const TypeDesc& t, void* out) {
  enum Key { kTag, kContent, kNone };
  bool first = true;
  std::string key;
  // Stops behind a relevant key with the colon still unread. The caller must take the colon and
  // the value before calling again; for skipped keys this is done here.
  auto next_relevant = [&]() -> std::expected<Key, Error> {
    for (;;) {
      auto more = r_.next_key(first, key);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return kNone;
      if (key == t.tag) return kTag;
      if (key == t.content) return kContent;
      if (auto s = r_.parse_object_colon(); !s) return fail(std::move(s.error()));
      if (auto s = r_.ignore_value(); !s) return fail(std::move(s.error()));
    }
  };
  auto k = next_relevant();
  if (!k) return fail(std::move(k.error()));
  if (*k == kNone) return fail(internal::missing_field(t.tag));
  if (*k == kTag) {
    if (auto s = r_.parse_object_colon(); !s) return s;
    auto idx = variant_identifier(t);
    if (!idx) return fail(std::move(idx.error()));
    k = next_relevant();
    if (!k) return fail(std::move(k.error()));
    if (*k == kTag) return fail(internal::duplicate_field(t.tag));
    // The object has ended after the tag, so nothing is left to read and only the variant itself
    // can say whether that is enough.
    if (*k == kNone) return missing_content(t, *idx, out);
    if (auto s = r_.parse_object_colon(); !s) return s;
    if (auto s = adjacent_content(t, *idx, out); !s) return s;
  } else {
    // The content came first: keep it whole until the tag says how to read it.
    if (auto s = r_.parse_object_colon(); !s) return s;
    Value content;
    // Repeated keys are kept because it is not yet known whether the content is a record, which
    // refuses them, or free-form, which keeps the last.
    if (auto s = r_.parse_any(content, internal::Repeats::keep); !s) return s;
    k = next_relevant();
    if (!k) return fail(std::move(k.error()));
    if (*k == kContent) return fail(internal::duplicate_field(t.content));
    if (*k == kNone) return fail(internal::missing_field(t.tag));
    if (auto s = r_.parse_object_colon(); !s) return s;
    auto idx = variant_identifier(t);
    if (!idx) return fail(std::move(idx.error()));
    if (auto s = ValueDecoder(true).adjacent_content(t, *idx, content, out); !s) return s;
  }
  // A repeated tag or content is refused on sight of its key, without reading the value.
  // Irrelevant members may still follow, and next_relevant consumes them.
  k = next_relevant();
  if (!k) return fail(std::move(k.error()));
  if (*k == kTag) return fail(internal::duplicate_field(t.tag));
  if (*k == kContent) return fail(internal::duplicate_field(t.content));
  return {};
}

Status TextDecoder::internal(const TypeDesc& t, void* out) {
  const int c = r_.skip_ws();
  if (c < 0) return eof_value();
  // `idx` and `content` are filled inside the closures but used after them, so the variant is
  // decoded only once the closing bracket has been read. Malformed text therefore wins over errors
  // in the variant's fields.
  int idx = -1;
  Value content;
  Status ret;
  if (c == '[') {
    ret = in_array([&]() -> Status {
      bool first = true;
      auto more = r_.has_next_element(first);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return fail(internal::missing_field(t.tag));
      auto found = variant_identifier(t);
      if (!found) return fail(std::move(found.error()));
      idx = *found;
      Array rest;
      for (;;) {
        more = r_.has_next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        rest.emplace_back();
        // The element is parsed in place at the end of the array; the reference is finished with
        // before the next emplace_back could move it.
        if (auto s = r_.parse_any(rest.back(), internal::Repeats::keep); !s) return s;
      }
      content = Value(std::move(rest));
      return {};
    });
  } else if (c == '{') {
    ret = in_object([&]() -> Status {
      Object rest;
      bool first = true;
      std::string key;
      for (;;) {
        auto more = r_.next_key(first, key);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        if (key == t.tag) {
          // The tag may come at any place but only once; members read before it wait in `rest`.
          if (idx >= 0) return fail(internal::duplicate_field(t.tag));
          if (auto s = r_.parse_object_colon(); !s) return s;
          auto found = variant_identifier(t);
          if (!found) return fail(std::move(found.error()));
          idx = *found;
          continue;
        }
        if (auto s = r_.parse_object_colon(); !s) return s;
        Value v;
        if (auto s = r_.parse_any(v, internal::Repeats::keep); !s) return s;
        // push_back instead of set keeps repeats, which the record behind the variant must be able
        // to see.
        rest.push_back(Member{key, std::move(v)});
      }
      if (idx < 0) return fail(internal::missing_field(t.tag));
      content = Value(std::move(rest));
      return {};
    });
  } else {
    // Arrays and objects have been dealt with above, so only plain values and stray characters
    // arrive here, and null is not accepted either.
    return any_refused(enum_expecting(t), false);
  }
  if (!ret) return fixed(ret);
  // Errors of the variant's own fields have no position of their own; the enclosing reader
  // places them.
  return ValueDecoder(true).internal_variant(t, idx, content, out);
}

Status TextDecoder::untagged(const TypeDesc& t, void* out) {
  Value content;
  // The text can be read only once while several variants may have to be tried, so the value is
  // taken whole first. Broken JSON is thus reported as such and not as a failed match.
  if (auto s = r_.parse_any(content, internal::Repeats::keep); !s) return s;
  return ValueDecoder(true).untagged(t, content, out);
}

// ---------------------------------------------------------------------------------------
// Writing.

bool omitted(const FieldDesc& f, const void* member) {
  // `if_none` has an effect only on optional fields and `if_empty` only on sequences and maps. An
  // empty string is still written under either rule.
  switch (f.omit) {
    case Omit::never:
      return false;
    case Omit::if_none:
      return f.type->kind == Kind::optional && f.type->optional_ops->get(member) == nullptr;
    case Omit::if_empty:
      if (f.type->kind == Kind::sequence) return f.type->sequence_ops->size(member) == 0;
      if (f.type->kind == Kind::map) return f.type->map_ops->size(member) == 0;
      return false;
  }
  return false;
}

// Writes the members without the braces, so that an internally tagged enum can put them in the
// same object as its tag.
void encode_fields(Writer& w, const TypeDesc& t, const void* in) {
  for (std::size_t i = 0; i < t.field_count; ++i) {
    const FieldDesc& f = t.fields[i];
    // `member` takes a mutable pointer because decoding uses it too; here the result is held as
    // const and only read.
    const void* member = f.member(const_cast<void*>(in));
    if (omitted(f, member)) continue;
    w.key(f.key);
    encode(w, *f.type, member);
  }
}

// The index is used on the variant table unchecked, so `enum_ops` and the table must agree. For
// variant X holding 1, tag "t" and content "c", the styles give {"X":1} externally,
// {"t":"X","c":1} adjacently and 1 untagged.
void encode_enum(Writer& w, const TypeDesc& t, const void* in) {
  const int idx = t.enum_ops->index(in);
  const VariantDesc& v = t.variants[idx];
  const void* content = t.enum_ops->content(in);
  switch (t.style) {
    case EnumStyle::external:
      if (v.content == nullptr) {
        w.string(v.name);
        return;
      }
      w.begin_object();
      w.key(v.name);
      encode(w, *v.content, content);
      w.end_object();
      return;
    case EnumStyle::adjacent:
      w.begin_object();
      w.key(t.tag);
      w.string(v.name);
      // A unit variant leaves the content key out altogether, which missing_content accepts on the
      // way back.
      if (v.content != nullptr) {
        w.key(t.content);
        encode(w, *v.content, content);
      }
      w.end_object();
      return;
    case EnumStyle::internal:
      w.begin_object();
      w.key(t.tag);
      w.string(v.name);
      if (v.content != nullptr) {
        if (v.content->kind == Kind::record) {
          encode_fields(w, *v.content, content);
        } else {
          // Only a record has members to place next to the tag. The failure is handed to the
          // writer because this function returns nothing, and the object is still closed
          // afterwards.
          w.fail(fmt::format("variant `{}` of {} holds no record to put beside its tag", v.name,
                             t.name));
        }
      }
      w.end_object();
      return;
    case EnumStyle::untagged:
      // Without a tag nothing names the variant, so reading the output back picks the first
      // variant that accepts it, which need not be the one written.
      if (v.content == nullptr) {
        w.null();
      } else {
        encode(w, *v.content, content);
      }
      return;
  }
}

}  // namespace

Status decode_text(std::string_view text, const TypeDesc& type, void* out) {
  TextReader r(text);
  TextDecoder d(r);
  if (auto s = d.decode(type, out); !s) {
    // Text always tells where it stopped, also for errors found after a whole value was taken.
    r.fix(s.error());
    return s;
  }
  // A decoded value is not yet a success: the reader has the last word on what follows it in the
  // text. `out` is already filled by then, even if this fails.
  return r.end();
}

Status decode_value(const Value& value, const TypeDesc& type, void* out) {
  // Starts in unbuffered mode, the stricter one for variants. There is no text, so errors are
  // returned without a position being added.
  return ValueDecoder(false).decode(type, value, out);
}

// `in` must point to an object of the type that `t` describes, as the casts rely on it. Failures
// do not come back from here; they are left with the writer.
void encode(Writer& w, const TypeDesc& t, const void* in) {
  switch (t.kind) {
    case Kind::boolean:
      w.boolean(*static_cast<const bool*>(in));
      return;
    case Kind::i8:
      w.integer(*static_cast<const std::int8_t*>(in));
      return;
    case Kind::i16:
      w.integer(*static_cast<const std::int16_t*>(in));
      return;
    case Kind::i32:
      w.integer(*static_cast<const std::int32_t*>(in));
      return;
    case Kind::i64:
      w.integer(*static_cast<const std::int64_t*>(in));
      return;
    case Kind::u8:
      w.unsigned_integer(*static_cast<const std::uint8_t*>(in));
      return;
    case Kind::u16:
      w.unsigned_integer(*static_cast<const std::uint16_t*>(in));
      return;
    case Kind::u32:
      w.unsigned_integer(*static_cast<const std::uint32_t*>(in));
      return;
    case Kind::u64:
      w.unsigned_integer(*static_cast<const std::uint64_t*>(in));
      return;
    case Kind::f32:
      w.number(*static_cast<const float*>(in));
      return;
    case Kind::f64:
      w.number(*static_cast<const double*>(in));
      return;
    case Kind::string:
      w.string(*static_cast<const std::string*>(in));
      return;
    case Kind::optional:
      // A null pointer stands for an empty optional. Since nested empty optionals are also written
      // as null, reading them back gives an empty outer one.
      if (const void* p = t.optional_ops->get(in)) {
        encode(w, *t.inner, p);
      } else {
        w.null();
      }
      return;
    case Kind::sequence: {
      w.begin_array();
      const std::size_t n = t.sequence_ops->size(in);
      for (std::size_t i = 0; i < n; ++i) encode(w, *t.inner, t.sequence_ops->at(in, i));
      w.end_array();
      return;
    }
    case Kind::map: {
      w.begin_object();
      // The visitor captures nothing, so the writer and the inner type travel through the untyped
      // context pointer. `ctx` lives on the stack, which suffices as long as `visit` does not keep
      // the pointer.
      struct Ctx {
        Writer& w;
        const TypeDesc& inner;
      } ctx{w, *t.inner};
      t.map_ops->visit(in, &ctx, [](void* c, std::string_view key, const void* v) {
        auto* x = static_cast<Ctx*>(c);
        x->w.key(key);
        encode(x->w, x->inner, v);
      });
      w.end_object();
      return;
    }
    case Kind::record:
      w.begin_object();
      // Members appear in table order, and those that omitted() selects leave no key behind, so a
      // field with an omit rule should be one that may be absent when read.
      encode_fields(w, t, in);
      w.end_object();
      return;
    case Kind::enumeration:
      encode_enum(w, t, in);
      return;
    case Kind::value:
      w.value(*static_cast<const Value*>(in));
      return;
  }
}

}  // namespace kovrin::json
