#pragma once
// The generic JSON value: null, boolean, number, string, array or object.
//
// Numbers keep their kind apart: a non-negative integer is `Kind::u64`, a
// negative integer `Kind::i64`, and a number written with a fraction or an
// exponent (or an integer too large for 64 bits) `Kind::f64`. Constructing a
// value from a signed integer that is not negative gives `Kind::u64`, so equal
// numbers always have the same kind.
//
// Objects keep their members in insertion order. A value read from text with
// repeated keys kept (see parse.hpp) may hold a key more than once; `find`
// then gives the last one, which is what a last-wins reader would keep.
//
// A value read from text remembers where it stood in that text (byte offsets),
// so typed readers can report line and column; a value built in code has no
// position. Positions never take part in comparison.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

class Value;
struct Member;

using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

inline constexpr std::uint32_t kNoPosition = std::numeric_limits<std::uint32_t>::max();

class Value {
 public:
  Value() noexcept : kind_(Kind::null) { u_.u = 0; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : kind_(Kind::boolean) { u_.b = b; }
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I n)
  noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (n < 0) {
        kind_ = Kind::i64;
        u_.i = n;
        return;
      }
    }
    kind_ = Kind::u64;
    u_.u = static_cast<std::uint64_t>(n);
  }
  Value(double d) noexcept : kind_(Kind::f64) { u_.d = d; }
  Value(float d) noexcept : Value(static_cast<double>(d)) {}
  Value(std::string s);
  Value(std::string_view s) : kind_(Kind::string) { new (&u_.s) std::string(s); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Object o);

  // Defined after Member: building an Object needs the complete type.
  static Value array();
  static Value object();

  Value(const Value& other);
  // Moves and destruction are inline with a fast path for scalars: a parsed
  // document moves every element once, and most elements are numbers.
  Value(Value&& other) noexcept : kind_(other.kind_), position_(other.position_) {
    if (kind_ < Kind::string) u_.u = other.u_.u;
    else move_heavy(std::move(other));
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (kind_ < Kind::string && other.kind_ < Kind::string) {
        kind_ = other.kind_;
        u_.u = other.u_.u;
        position_ = other.position_;
      } else {
        move_assign_heavy(std::move(other));
      }
    }
    return *this;
  }
  ~Value() {
    if (kind_ >= Kind::string) destroy_heavy();
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_number() const { return kind_ == Kind::u64 || kind_ == Kind::i64 || kind_ == Kind::f64; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // Accessors; the value must be of the kind named (not checked: look at
  // kind() first, or read through the typed readers).
  bool as_bool() const { return u_.b; }
  std::uint64_t as_u64() const { return u_.u; }
  std::int64_t as_i64() const { return u_.i; }
  double as_f64() const { return u_.d; }
  const std::string& as_string() const { return u_.s; }
  std::string& as_string() { return u_.s; }
  const Array& as_array() const { return u_.a; }
  Array& as_array() { return u_.a; }
  const Object& as_object() const { return u_.o; }
  Object& as_object() { return u_.o; }

  // Elements of an array or members of an object; 0 for every other kind.
  std::size_t size() const;

  // Object lookup by exact key: the last member with that key, or nullptr
  // (also when this is not an object).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Object insert: a new key goes last; an existing key keeps its place and
  // takes the new value. A value that is not an object becomes an empty one
  // first.
  Value& insert(std::string key, Value value);
  // Array append; a value that is not an array becomes an empty one first.
  void push_back(Value value);

  // Byte offsets in the source text: `source_begin` is the first byte of the
  // value, `source_end` one past its last byte. kNoPosition when built in code.
  bool has_position() const { return source_begin() != kNoPosition; }
  std::uint32_t source_begin() const { return static_cast<std::uint32_t>(position_); }
  std::uint32_t source_end() const { return static_cast<std::uint32_t>(position_ >> 32); }
  void set_position(std::uint32_t begin, std::uint32_t end) {
    position_ = (static_cast<std::uint64_t>(end) << 32) | begin;
  }

  // Deep comparison, an equivalence: objects compare as multisets of members
  // (member order does not count; a repeated key counts each time), arrays
  // in order, numbers by kind and value (all NaNs alike).
  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy_heavy() noexcept;
  void copy_from(const Value& other);
  // Takes over a string, array or object; kind and position are already set.
  void move_heavy(Value&& other) noexcept;
  void move_assign_heavy(Value&& other) noexcept;

  Kind kind_;
  // Begin in the low half, end in the high half: one word, so that the
  // parser's store and the following move's load are the same width.
  std::uint64_t position_ = ~std::uint64_t{0};
  union Payload {
    Payload() {}
    ~Payload() {}
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    std::string s;
    Array a;
    Object o;
  } u_;
};

struct Member {
  std::string key;
  Value value;
  // One past the key's closing quote in the source text, for errors that
  // point at the key (repeated key, unknown variant); kNoPosition otherwise.
  std::uint32_t key_end = kNoPosition;

  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

inline void Value::move_heavy(Value&& other) noexcept {
  switch (kind_) {
    case Kind::string: new (&u_.s) std::string(std::move(other.u_.s)); break;
    case Kind::array: new (&u_.a) Array(std::move(other.u_.a)); break;
    case Kind::object: new (&u_.o) Object(std::move(other.u_.o)); break;
    default: break;
  }
  // A moved-from string or vector owns nothing, so it needs no destructor.
  other.kind_ = Kind::null;
}

// The shortest text that reads back as the same double, in the form the
// program's JSON and error texts use: "1.0", "0.1", "1e20", "1.5e-7".
// Non-finite values give "NaN", "inf" or "-inf" (the writer writes null).
std::string format_double(double d);

}  // namespace platform::json
