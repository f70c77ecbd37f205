#pragma once
// Compact JSON writing: no whitespace, members in the order written, integers
// exact, doubles in their shortest round-trip form (non-finite as null),
// strings escaped minimally (`"` and `\`, \b \f \n \r \t, other controls as
// \u00xx in lower case; everything else, non-ASCII included, as raw UTF-8).
// The output is always valid UTF-8: in a text or key that is not, each byte
// that does not begin a well-formed sequence (a stray continuation byte, an
// over-long form, a surrogate, a value past U+10FFFF, a sequence cut short)
// is written as U+FFFD and the rest is kept. Nothing is refused. `raw` text
// is the caller's and is placed unchecked.
//
// The streaming Writer appends to a caller's string and places commas itself:
//   std::string out;
//   json::Writer w(out);
//   w.begin_object()
//       .member("transaction_hash", m.transaction_hash)
//       .member("quorix_transaction_hash", m.quorix_transaction_hash)  // optional: null when absent
//       .member("request_account_data", m.request_account_data)        // vector<uint8_t>: [1,2,3]
//       .end_object();
//
// value() takes bool, any integer, double, texts, json::Value, std::optional
// (null when empty), std::vector (an array), nullptr (null), and any type of
// the program that declares `void write_json(json::Writer&, const T&)` in its
// own namespace.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/value.hpp"

namespace platform::json {

// Appends `text` as a quoted, escaped JSON string.
void write_string(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The next value is this member's.
  Writer& key(std::string_view key);
  Writer& null();
  // Pre-written JSON text, placed as one value.
  Writer& raw(std::string_view json);

  Writer& write_bool(bool b);
  Writer& write_u64(std::uint64_t n);
  Writer& write_i64(std::int64_t n);
  Writer& write_double(double d);
  Writer& write_text(std::string_view s);
  Writer& write_value(const Value& v);

  template <class T>
  Writer& value(const T& v);

  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  std::string& output() { return out_; }

 private:
  void separate() {
    if (comma_) out_.push_back(',');
  }

  std::string& out_;
  // The next element of the open container needs a comma before it.
  bool comma_ = false;
};

namespace detail {
template <class T>
struct IsOptionalW : std::false_type {};
template <class T>
struct IsOptionalW<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorW : std::false_type {};
template <class T, class A>
struct IsVectorW<std::vector<T, A>> : std::true_type {};
}  // namespace detail

template <class T>
Writer& Writer::value(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return null();
  } else if constexpr (std::is_same_v<T, bool>) {
    return write_bool(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) return write_i64(static_cast<std::int64_t>(v));
    else return write_u64(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return write_double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    return write_value(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return write_text(std::string_view(v));
  } else if constexpr (detail::IsOptionalW<T>::value) {
    if (!v) return null();
    return value(*v);
  } else if constexpr (detail::IsVectorW<T>::value) {
    begin_array();
    for (const auto& e : v) value(e);
    return end_array();
  } else {
    write_json(*this, v);
    return *this;
  }
}

// The compact JSON text of a value, or of any type with a writer.
std::string to_string(const Value& v);

template <class T>
std::string to_json(const T& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

}  // namespace platform::json
