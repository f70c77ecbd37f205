#pragma once
// Typed reading from a generic Value, with the program's error wording.
//
// A reader is `platform::Status read_json(const json::Value&, T& out)`.
// Built-in readers cover bool, every integer type (range-checked, strict),
// double, std::string, json::Value (a copy), std::optional<T> (null -> none)
// and std::vector<T> (a JSON array). A type of the program gets its own
// reader by declaring that function in its own namespace; the generic parts
// below find it by argument-dependent lookup.
//
// Error texts (the message of the returned platform::Error):
//   "invalid type: {found}, expected {expected}"
//   "invalid value: {found}, expected {expected}"
//   "invalid length {n}, expected {expected}"
//   "missing field `{key}`", "duplicate field `{key}`"
//   "unknown variant `{name}`, expected {one_of(names)}"
//   "data did not match any variant of untagged enum {Name}"
// where {found} is describe(value): `string "abc"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`; and
// expectations are `u8` ... `u64`, `i8` ... `i64`, `f64`, `a boolean`,
// `a string`, `a sequence`, `struct Name`, `unit`.
//
// Reading from a value that has a source position records that position in
// the error; parse_as() turns it into " at line {} column {}". Errors from a
// value built in code (or parsed without positions) carry the message alone.
//
// Example:
//   platform::Status read_json(const json::Value& v, Blockhash& out) {
//     return json::read_record(v, "RpcBlockhash",
//                              json::field("blockhash", out.blockhash),
//                              json::field("lastValidBlockHeight", out.last_valid_block_height));
//   }
//   auto r = json::parse_as<Blockhash>(text);   // or json::read<Blockhash>(value)

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

// ---- Descriptions and error builders -------------------------------------

// What a value is, for "invalid type"/"invalid value" texts.
std::string describe(const Value& v);

// The expectation list of a variant or field error: "there are no variants"
// (empty), "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string one_of(std::span<const std::string_view> names);

// Each builder positions the error at `at` when it has a source position:
// the end of a scalar, just inside the opening bracket of an array or object.
platform::Error invalid_type(const Value& found, std::string_view expected);
// With a description of what was found given by the caller ("unit variant").
platform::Error invalid_type(const Value& at, std::string_view found, std::string_view expected);
platform::Error invalid_value(const Value& found, std::string_view expected);
platform::Error invalid_value(const Value& at, std::string_view found, std::string_view expected);
// Positioned at the end of `at` (after its closing bracket).
platform::Error invalid_length(const Value& at, std::size_t length, std::string_view expected);
platform::Error missing_field(const Value& object, std::string_view key);
platform::Error duplicate_field(const Member& second, std::string_view key);
platform::Error unknown_variant(const Value& at, std::string_view name, std::span<const std::string_view> names);
platform::Error unknown_field(const Value& at, std::string_view name, std::span<const std::string_view> names);
// Any other reader failure (a text that does not parse as its type, ...).
platform::Error custom(const Value& at, std::string message);

// ---- Built-in readers ------------------------------------------------------

platform::Status read_json(const Value& v, bool& out);
platform::Status read_json(const Value& v, double& out);
platform::Status read_json(const Value& v, std::string& out);
platform::Status read_json(const Value& v, Value& out);

// Strict integers: a JSON integer (no fraction, no exponent) within the range
// of the type. Out of range or negative for an unsigned type:
// "invalid value: integer `-1`, expected u32"; a float, string, ...:
// "invalid type: floating point `3.0`, expected u32".
platform::Status read_u64(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out);
platform::Status read_i64(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected,
                          std::int64_t& out);

template <std::integral I>
requires(!std::same_as<I, bool>) platform::Status read_json(const Value& v, I& out);
template <class T>
platform::Status read_json(const Value& v, std::optional<T>& out);
template <class T>
platform::Status read_json(const Value& v, std::vector<T>& out);

// Reads any T that has a reader.
template <class T>
platform::Result<T> read(const Value& v);

// Parses `text` (repeated keys kept, so records refuse them) and reads a T;
// every error ends in " at line {} column {}" and has a ParseError payload.
template <class T>
platform::Result<T> parse_as(std::string_view text);

// Adds the position of a reader error to a failure of reading from the value
// parsed out of `text` (at the end of `text` when the error carries none).
platform::Error locate(std::string_view text, platform::Error error);

// ---- Records -----------------------------------------------------------------

enum class Presence {
  required,   // absent key: "missing field `{}`"
  optional,   // absent key in the object form leaves the target as it is; in
              // the array form the element must be there
  defaulted,  // absent key, or left out at the end of the array form, leaves
              // the target as it is
};

// A field reference built by field()/field_default(), consumed by read_record.
struct FieldRef {
  std::string_view key;
  Presence presence;
  const void* self;
  platform::Status (*read)(const void* self, const Value& v);
  // A byte array with its type's reader, for parse_record to fill straight
  // from the text; nullptr for every other field.
  std::vector<std::uint8_t>* bytes = nullptr;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

struct DefaultReader {
  template <class T>
  platform::Status operator()(const Value& v, T& out) const {
    return read_json(v, out);
  }
};
}  // namespace detail

template <class T, class R>
struct FieldBinding {
  std::string_view key;
  T* target;
  R reader;
  Presence presence;

  FieldRef ref() const {
    FieldRef r{key, presence, this, [](const void* self, const Value& v) -> platform::Status {
                 auto* b = static_cast<const FieldBinding*>(self);
                 return b->reader(v, *b->target);
               }};
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> && std::is_same_v<R, detail::DefaultReader>)
      r.bytes = target;
    return r;
  }
};

// A field read by its type's reader. Required, unless T is std::optional
// (absent -> none, as the target was default-constructed).
template <class T>
FieldBinding<T, detail::DefaultReader> field(std::string_view key, T& target) {
  return {key, &target, {}, detail::IsOptional<T>::value ? Presence::optional : Presence::required};
}
// A field read by `reader`, a callable `platform::Status(const Value&, T&)`.
template <class T, class R>
FieldBinding<T, R> field(std::string_view key, T& target, R reader) {
  return {key, &target, std::move(reader), detail::IsOptional<T>::value ? Presence::optional : Presence::required};
}
// A field whose absence leaves the target as the caller initialised it.
template <class T>
FieldBinding<T, detail::DefaultReader> field_default(std::string_view key, T& target) {
  return {key, &target, {}, Presence::defaulted};
}
template <class T, class R>
FieldBinding<T, R> field_default(std::string_view key, T& target, R reader) {
  return {key, &target, std::move(reader), Presence::defaulted};
}

struct Record {
  std::string_view name;      // "PollerMessage": expectations "struct PollerMessage"
  bool accepts_array = true;  // false for a record read from objects only
  Record(const char* n) : name(n) {}
  Record(std::string_view n, bool array_form = true) : name(n), accepts_array(array_form) {}
};

// Reads a record from
//  - an object: members in their order; a key of a field is read with that
//    field's reader, a second occurrence fails with "duplicate field `{}`";
//    other keys are skipped; then the first absent required field, in field
//    order, fails with "missing field `{}`";
//  - an array (when the record accepts one): one element per field in order;
//    too few: "invalid length {found}, expected struct {Name} with {N}
//    element(s)"; too many: "trailing characters" when the value was read from
//    text with positions, else "invalid length {total}, expected fewer
//    elements in array";
//  - anything else: "invalid type: {found}, expected struct {Name}".
// The first failure ends the read; the targets may then be partly written.
platform::Status read_record_fields(const Value& v, const Record& record, std::span<const FieldRef> fields);

template <class... F>
platform::Status read_record(const Value& v, const Record& record, const F&... fields) {
  const FieldRef refs[] = {fields.ref()...};
  return read_record_fields(v, record, std::span<const FieldRef>(refs, sizeof...(F)));
}

// ---- Records read straight from their text -----------------------------------

// What parse_as gives for a record whose reader is read_record with the same
// fields: the same targets, and the same error for every bad text (a syntax
// error anywhere first, then the first reader failure in text order, then
// the first missing field; " at line {} column {}" and a ParseError payload).
// It takes one pass and builds no value for what it skips: members of no
// field, elements past the fields of the array form, and everything after a
// reader failure. A std::vector<std::uint8_t> field with its type's reader is
// read straight into its bytes. The reader of any other field sees its value
// with at most two elements or members and each nested array or object
// empty: enough for strings, numbers and unit variants, the fields this is
// for, whose readers never look deeper.
platform::Status parse_record_fields(std::string_view text, const Record& record, std::span<const FieldRef> fields);

template <class... F>
platform::Status parse_record(std::string_view text, const Record& record, const F&... fields) {
  const FieldRef refs[] = {fields.ref()...};
  return parse_record_fields(text, record, std::span<const FieldRef>(refs, sizeof...(F)));
}

// ---- Externally tagged enumerations -------------------------------------------

// A variant name found in a value: the string form ("Name") or the object
// form with exactly one member ({"Name": content}). It points into that value,
// which must outlive it.
struct Variant {
  std::size_t index = 0;           // position of the name in the accepted list
  const Value* content = nullptr;  // the member's value; nullptr for the string form
  const Value* at = nullptr;       // the whole value, for error positions

  // A variant without data: the string form, or content null; else
  // "invalid type: {content}, expected unit".
  platform::Status unit() const;
  // The content of a variant with data; the string form fails with
  // "invalid type: unit variant, expected {newtype|tuple|struct} variant".
  // tuple() also wants an array and struct_variant() an object ("invalid
  // type: {found}, expected tuple variant"); a reader that accepts more
  // shapes takes newtype() and looks at the content itself.
  platform::Result<const Value*> newtype() const;
  platform::Result<const Value*> tuple() const;
  platform::Result<const Value*> struct_variant() const;
};

// Not a string or object: "invalid type: {found}, expected string or map";
// an object without exactly one member: "invalid value: map, expected map with
// a single key"; a name not in `names`: "unknown variant `{}`, expected ...".
platform::Result<Variant> read_variant(const Value& v, std::span<const std::string_view> names);

// A variant without data of an enumeration whose variants carry none: the
// index of the name in `names`.
platform::Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names);

// ---- Untagged unions -----------------------------------------------------------

// Tries each alternative, a callable `platform::Status()` reading the same
// value, in order; the first success wins. When none reads: "data did not
// match any variant of untagged enum {name}", whatever their own errors were.
template <class... A>
platform::Status read_untagged(const Value& v, std::string_view name, A&&... alternatives);

platform::Error untagged_mismatch(const Value& at, std::string_view name);

// ---- Template definitions ------------------------------------------------------

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  }
}
}  // namespace detail

template <std::integral I>
requires(!std::same_as<I, bool>) platform::Status read_json(const Value& v, I& out) {
  static_assert(sizeof(I) <= 8, "integers wider than 64 bits have no JSON reader");
  if constexpr (std::is_signed_v<I>) {
    std::int64_t n = 0;
    auto st = read_i64(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), detail::int_name<I>(), n);
    if (st) out = static_cast<I>(n);
    return st;
  } else {
    // The common case stays inline: arrays of bytes are read element by element.
    if (v.kind() == Kind::u64 && v.as_u64() <= std::numeric_limits<I>::max()) {
      out = static_cast<I>(v.as_u64());
      return {};
    }
    std::uint64_t n = 0;
    auto st = read_u64(v, std::numeric_limits<I>::max(), detail::int_name<I>(), n);
    if (st) out = static_cast<I>(n);
    return st;
  }
}

template <class T>
platform::Status read_json(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out.emplace();
  auto st = read_json(v, *out);
  if (!st) out.reset();
  return st;
}

template <class T>
platform::Status read_json(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  const Array& a = v.as_array();
  out.clear();
  out.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
      // Byte arrays are long: keep the in-range case free of status values.
      if (a[i].kind() == Kind::u64 && a[i].as_u64() <= std::numeric_limits<T>::max()) {
        out[i] = static_cast<T>(a[i].as_u64());
        continue;
      }
    }
    auto st = read_json(a[i], out[i]);
    if (!st) return st;
  }
  return {};
}

template <class T>
platform::Result<T> read(const Value& v) {
  platform::Result<T> out(std::in_place);
  auto st = read_json(v, *out);
  if (!st) return std::move(st).error();
  return out;
}

template <class T>
platform::Result<T> parse_as(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::move(value).error();
  platform::Result<T> out(std::in_place);
  auto st = read_json(*value, *out);
  if (!st) return locate(text, std::move(st).error());
  return out;
}

template <class... A>
platform::Status read_untagged(const Value& v, std::string_view name, A&&... alternatives) {
  bool matched = false;
  ((matched = matched || static_cast<bool>(alternatives())), ...);
  if (matched) return {};
  return untagged_mismatch(v, name);
}

}  // namespace platform::json
